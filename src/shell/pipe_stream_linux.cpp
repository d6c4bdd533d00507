#include "shell/pipe_stream_linux.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

namespace veltrun::shell {
namespace {

class DescriptorStream final : public PipeStream {
 public:
  DescriptorStream(boost::asio::io_context& io, UniqueFd fd) : stream_(io, fd.release()) {}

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
  boost::asio::posix::stream_descriptor stream_;
};

}  // namespace

std::unique_ptr<PipeStream> make_pipe_stream(boost::asio::io_context& io, UniqueFd fd) {
  return std::make_unique<DescriptorStream>(io, std::move(fd));
}

}  // namespace veltrun::shell
