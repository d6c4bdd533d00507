#include "app/run.hpp"

int main(int argc, char** argv) { return veltrun::run(argc, argv); }
