#include "shell/pipe_stream_win.hpp"

#include <boost/asio/windows/stream_handle.hpp>

#include "shell/asio_pipe_stream.hpp"

namespace veltrun::shell {

std::unique_ptr<PipeStream> make_pipe_stream(boost::asio::io_context& io, HANDLE handle) {
  return std::make_unique<AsioPipeStream<boost::asio::windows::stream_handle>>(io, handle);
}

}  // namespace veltrun::shell
