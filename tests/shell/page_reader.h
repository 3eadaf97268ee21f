// The app's page as a screen reader sees it: the web view's accessibility tree, read over the
// accessibility bus of a test's private D-Bus session. What it returns is what the web view
// rendered from the page's document, not what a test put there.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>

namespace dovrel::shelltest {

class PageReader {
 public:
  explicit PageReader(const std::string& sessionBusAddress);
  ~PageReader();
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  struct Header {
    std::string headline;  // the header's heading
    std::string subline;   // the paragraph under it
  };
  // The page's header as rendered now; none while no web view shows the page yet.
  std::optional<Header> ReadHeader();
  // Why the last ReadHeader found none.
  const std::string& Why() const { return why_; }

 private:
  struct Node {
    std::string name, path;
  };
  bool Connect();
  std::optional<Node> Find(const Node& from, const char* attribute, const std::string& value, int depth);
  GVariant* Call(const Node& n, const char* interface, const char* method, GVariant* args, const char* type);

  std::string sessionAddress_;
  GDBusConnection* a11y_ = nullptr;
  std::string why_;
};

}  // namespace dovrel::shelltest
