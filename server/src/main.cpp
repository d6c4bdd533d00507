#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::cout << "veltrun-server 0.5.2\n";
    return 0;
  }
  std::cerr << "veltrun-server: the signaling server is not built yet\n";
  return 1;
}
