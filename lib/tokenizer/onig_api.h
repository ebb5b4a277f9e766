// Oniguruma, loaded privately at run time.
//
// The shared Oniguruma library also exports the POSIX regcomp/regexec
// names; linking it into a program would replace the C library's versions
// for the whole process. Loading it with dlopen(RTLD_LOCAL) keeps those
// names out of the global scope. Loaded once, on first use; thread-safe.
#pragma once

#include <oniguruma.h>

#include <string>

namespace tok {

struct OnigApi {
  decltype(&onig_new) new_regex = nullptr;
  decltype(&onig_free) free_regex = nullptr;
  decltype(&onig_search) search = nullptr;
  decltype(&onig_region_new) region_new = nullptr;
  decltype(&onig_region_free) region_free = nullptr;
  decltype(&onig_error_code_to_str) error_text = nullptr;
  OnigEncoding utf8 = nullptr;
  OnigSyntaxType* syntax = nullptr;
  std::string load_error;  // set when the library could not be loaded
  bool ok() const { return load_error.empty(); }
};

const OnigApi& onig_api();

}  // namespace tok
