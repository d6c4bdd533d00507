#include "shell/pipe_stream_win.hpp"

#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

namespace veltrun::shell {
namespace {

class HandleStream final : public PipeStream {
 public:
  HandleStream(boost::asio::io_context& io, HANDLE handle) : stream_(io, handle) {}

  void read_some(char* data, std::size_t size, ReadDone done) override {
    stream_.async_read_some(boost::asio::buffer(data, size), std::move(done));
  }
  void write_all(std::string_view data, WriteDone done) override {
    boost::asio::async_write(stream_, boost::asio::buffer(data.data(), data.size()),
                             [done = std::move(done)](boost::system::error_code ec, std::size_t) { done(ec); });
  }
  void close() override {
    boost::system::error_code ignored;
    stream_.close(ignored);
  }

 private:
  boost::asio::windows::stream_handle stream_;
};

}  // namespace

std::unique_ptr<PipeStream> make_pipe_stream(boost::asio::io_context& io, HANDLE handle) {
  return std::make_unique<HandleStream>(io, handle);
}

}  // namespace veltrun::shell
