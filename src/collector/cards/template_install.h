// The workspace template: a small tree of files for an AI coding assistant (standing
// instructions, slash commands, hook scripts and their registration, a documentation
// skeleton, seed wiki pages, a task-projection workflow), compiled into the executable.
// `template-install` lays the tree into a folder and never replaces anything already there;
// the same tree tells the scan and tidying which paths belong to the template.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "collector/sync/template_owned.h"

namespace dovrel::collector {

// What one installation did; both lists are relative paths in walk order.
struct TemplateInstallResult {
  std::vector<std::string> installed;  // written now
  std::vector<std::string> skipped;    // something already stood there
  std::string version;                 // the template version
};

// {"installed": […], "skipped": […], "version": "…"}
json::OrderedJson ToJson(const TemplateInstallResult& r);

// The content of "system-dev/VERSION" without trailing line breaks, or "unknown".
std::string TemplateVersion();

// Lays the template into dest (created with its parents when missing). A file whose place
// is taken by anything (a file, a folder, even a dangling link) is skipped, never replaced;
// a folder element below dest that is a symbolic link ends the installation with an error,
// so nothing is ever written through a link. The first error ends the installation and
// what was written before it stays.
Result<TemplateInstallResult> InstallTemplate(const std::string& dest);

// The `template-install` command: the arguments after the subcommand → exit status.
int runTemplateInstall(const std::vector<std::string>& args);

}  // namespace dovrel::collector
