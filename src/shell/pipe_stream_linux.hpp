#pragma once
// A pipe end of the browser on Linux: a file descriptor read and written on an io_context.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "shell/devtools_pipe.hpp"
#include "shell/unique_fd.hpp"

namespace veltrun::shell {

std::unique_ptr<PipeStream> make_pipe_stream(boost::asio::io_context& io, UniqueFd fd);

}  // namespace veltrun::shell
