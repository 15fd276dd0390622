// Helpers of the unit tests that build pattern rules from text: words split
// at spaces, a chain of prerequisite links with cached names, and the
// release of every pattern rule between tests.
#pragma once

#include <string>
#include <vector>

#include "dep.h"
#include "rule.h"
#include "vark.h"

namespace vark {

inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

inline dep* dep_chain(const std::string& names) {
  dep* head = nullptr;
  dep** tail = &head;
  for (const std::string& w : words(names)) {
    dep* d = alloc_dep();
    d->name = strcache_add(w.c_str());
    *tail = d;
    tail = &d->next;
  }
  return head;
}

inline void clear_pattern_rules() {
  while (pattern_rules != nullptr) freerule(pattern_rules, nullptr);
  num_pattern_rules = 0;
}

}  // namespace vark
