// Lexical path helpers on "/"-separated paths, with the semantics the rest of the program
// assumes (Go's path/filepath on a Unix system). Nothing here touches the disk except Abs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace dovrel::path {

// Shortest equivalent path: repeated "/" collapsed, "." elements dropped, ".." resolved
// lexically, no trailing "/" (except the root). Clean("") == ".".
std::string Clean(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);

// Last element, trailing slashes ignored: Base("") == ".", Base("///") == "/".
std::string Base(std::string_view p);

// All but the last element, cleaned: Dir("a/b") == "a", Dir("b") == ".", Dir("/b") == "/".
std::string Dir(std::string_view p);

// Extension from the last "." of the last element ("" when none): Ext("a/b.tar.gz") == ".gz".
std::string Ext(std::string_view p);

bool IsAbs(std::string_view p);

// Absolute form of p against the working directory, cleaned.
Result<std::string> Abs(std::string_view p);

// Relative path from base to target so that Join(base, Rel(base, target)) == Clean(target).
// Fails when one is absolute and the other not, or when base has ".." elements that cannot
// be resolved.
Result<std::string> Rel(std::string_view base, std::string_view target);

// True when p is root itself or lies below it (both cleaned, compared by elements).
bool Within(std::string_view root, std::string_view p);

}  // namespace dovrel::path
