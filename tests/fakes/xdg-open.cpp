// Fake `xdg-open` for tests: records the link it was given and answers as
// fake_tool.hpp describes.
#include "fake_tool.hpp"

int main(int argc, char** argv) { return fake::simple_main("xdg-open", argc, argv); }
