#include "trelkit/utils/topic.h"

namespace trelkit::utils {
namespace {

// Walks the "/"-separated levels of a filter or topic from the front; `done` once the last one
// has been taken (the empty text is one empty level).
struct Levels {
  std::string_view rest;
  bool done = false;

  std::string_view Next() {
    std::size_t at = rest.find('/');
    std::string_view level = rest.substr(0, at);
    if (at == std::string_view::npos) {
      done = true;
      rest = {};
    } else {
      rest.remove_prefix(at + 1);
    }
    return level;
  }
};

}  // namespace

bool RouteIncludesTopic(std::string_view filter, std::string_view topic) {
  Levels f{filter}, t{topic};
  while (!f.done) {
    std::string_view fl = f.Next();
    if (fl == "#") return true;
    if (t.done) return false;
    std::string_view tl = t.Next();
    if (fl != "+" && fl != tl) return false;
  }
  return t.done;
}

}  // namespace trelkit::utils
