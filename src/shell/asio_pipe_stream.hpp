#pragma once
// A PipeStream over any Asio stream object (a POSIX descriptor, a Windows handle): the backends
// differ only in the stream type they open.

#include <boost/asio/write.hpp>
#include <string_view>
#include <utility>

#include "shell/devtools_pipe.hpp"

namespace veltrun::shell {

template <class Stream>
class AsioPipeStream final : public PipeStream {
 public:
  template <class Native>
  AsioPipeStream(boost::asio::io_context& io, Native native) : stream_(io, native) {}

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
  Stream stream_;
};

}  // namespace veltrun::shell
