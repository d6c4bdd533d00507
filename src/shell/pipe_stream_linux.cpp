#include "shell/pipe_stream_linux.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include "shell/asio_pipe_stream.hpp"

namespace veltrun::shell {

std::unique_ptr<PipeStream> make_pipe_stream(boost::asio::io_context& io, UniqueFd fd) {
  return std::make_unique<AsioPipeStream<boost::asio::posix::stream_descriptor>>(io, fd.release());
}

}  // namespace veltrun::shell
