// Fake `ioreg` for tests: records its call and answers as fake_tool.hpp describes.
#include "fake_tool.hpp"

int main(int argc, char** argv) { return fake::simple_main("ioreg", argc, argv); }
