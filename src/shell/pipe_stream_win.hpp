#pragma once
// Windows only: an end of a pipe to the browser as a PipeStream: an overlapped pipe handle read
// and written on the UI thread's io_context (its completion port). Takes ownership of `handle`.

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <memory>

#include "shell/devtools_pipe.hpp"

namespace veltrun::shell {

std::unique_ptr<PipeStream> make_pipe_stream(boost::asio::io_context& io, HANDLE handle);

}  // namespace veltrun::shell
