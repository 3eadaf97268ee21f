// The client for an account's knowledge-base apps: the list of installed apps (through the
// portal session, or the API key when there is no usable session or the worker rejects
// it), one app's details and running one of its actions. Records go to the page in its
// lower-camel-case form, every key always present.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace dovrel::app {

struct UIApp {
  std::string id;
  std::string name;  // the id when the app's name is blank
  std::string icon;
  bool hasUi = false;
  std::string version;
};

struct UIAppList {
  int64_t accIdx = 0;
  std::string account;
  std::string host;
  std::optional<std::vector<UIApp>> apps;  // none: no list obtained, or it did not decode
  std::string error;
  std::string source;  // "session", "apikey" or ""
};

struct UIAppWorkflow {
  std::string name;
  std::string description;
};

struct UIAppDetail {
  std::string id;
  std::string name;
  std::string icon;
  std::string version;
  bool hasUi = false;
  std::string uiHtml;
  std::optional<std::vector<UIAppWorkflow>> workflows;  // none when the app has none
  std::optional<std::vector<std::string>> actions;      // none when the reply lists none
  bool needsLogin = false;
  std::string email;
  std::string error;
};

json::OrderedJson ToJson(const UIApp& a);
json::OrderedJson ToJson(const UIAppList& l);
json::OrderedJson ToJson(const UIAppDetail& d);

// The apps of a list reply in the worker's order; none when the body does not decode.
std::optional<std::vector<UIApp>> parseAppList(std::string_view body);
// An app id as one URL path segment: unreserved ASCII as is, every other byte of its UTF-8
// as %XX (an invalid byte counts as U+FFFD).
std::string urlPathEscape(std::string_view id);
// An action's payload text: blank is {}, else any JSON value with every number as a
// double; none when the text is not JSON (or nests deeper than 10,000 levels).
std::optional<json::Json> decodeActionPayload(std::string_view text);

}  // namespace dovrel::app
