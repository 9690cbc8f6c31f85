// Fake `gh` (GitHub's command-line tool) for tests: records its call (with
// the variables QUELM_FAKE_LOG_ENV names) and answers as fake_tool.hpp
// describes, e.g. QUELM_FAKE_GH_OUT holding the JSON of `gh pr list`.
#include "fake_tool.hpp"

int main(int argc, char** argv) { return fake::simple_main("gh", argc, argv); }
