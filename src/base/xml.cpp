/*
 * Adapts expat's callbacks to the Handler interface: Feed passes the document to XML_Parse, and
 * expat calls the static On* functions, which buffer character data in Impl::text and hand it to
 * the handler when markup, a comment, a processing instruction, a CDATA boundary or the end of the
 * last piece is met. A fault raised inside a callback is stored in Impl::failure and stops expat;
 * Feed then flushes the buffered text and returns that stored error, and every later Feed returns
 * it again. Entity declarations and skipped entity references abort the parse, and parameter
 * entities are never parsed.
 */
#include "base/xml.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

namespace dovrel::xml {

namespace {
// Expat joins a resolved name as "uri<sep>local". A control character cannot occur in a
// well-formed document, so it never collides with a real URI.
constexpr char kSep = '\x1f';

// Splits at the last separator, so "uri\x1flocal" gives "uri" and "local", and a name with no
// separator gets an empty ns; both views point into name.
void SplitName(const char* name, std::string_view& ns, std::string_view& local) {
  std::string_view n(name);
  const size_t at = n.rfind(kSep);
  if (at == std::string_view::npos) {
    ns = {};
    local = n;
  } else {
    ns = n.substr(0, at);
    local = n.substr(at + 1);
  }
}
}  // namespace

// Shared by every callback through expat's user data pointer, set to this object in the
// constructor.
struct Parser::Impl {
  XML_Parser p = nullptr;
  Handler* handler = nullptr;
  // Byte cap on one buffered run; pieces mode never applies it.
  size_t max_text = 0;
  size_t max_depth = 0;
  // Number of elements currently open, compared against max_depth in OnStart.
  size_t depth = 0;
  bool pieces = false;
  std::string text;
  // Reused for every start element, so the vector the handler receives holds only until the next
  // start.
  std::vector<Attr> attrs;
  std::optional<Error> failure;  // set by Abort or a hostile construct
  bool stopped = false;
  bool done = false;

  void Flush() {
    // An empty buffer sends nothing, so two adjacent pieces of markup never produce an empty Text
    // call.
    if (text.empty()) return;
    handler->Text(text);
    text.clear();
  }
  // The text read before a fault still reaches the handler (a reader may keep what came
  // before the fault); only then does the fault show.
  Status FailAfterFlush() {
    // The stored error is copied out, the pending text is handed over, and then that error is
    // returned.
    const Error e = *failure;
    Flush();
    return Fail(e);
  }
  void Abort(Error e) {
    // Only the first error is kept: a later Abort still stops expat, but the cause reported stays
    // the first one.
    if (!failure) failure = std::move(e);
    XML_StopParser(p, XML_FALSE);
  }

  static Impl* Of(void* data) { return static_cast<Impl*>(data); }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** atts) {
    Impl* self = Of(data);
    self->Flush();
    if (self->stopped || self->failure) return;
    // The count rises before the test: with max_depth 10,000 the 10,001st nested start element
    // aborts.
    if (++self->depth > self->max_depth) {
      self->Abort(Error(fmt::format("XML 巢狀超過 {} 層", self->max_depth)));
      return;
    }
    self->attrs.clear();
    // Expat passes name and value alternately, ending with a null name.
    for (size_t i = 0; atts[i] != nullptr; i += 2) {
      Attr a;
      SplitName(atts[i], a.ns, a.local);
      // The views point into expat's own strings, handed to the handler within this same call.
      a.value = atts[i + 1];
      self->attrs.push_back(a);
    }
    std::string_view ns, local;
    SplitName(name, ns, local);
    self->handler->StartElement(local, self->attrs);
  }
  static void OnEnd(void* data, const XML_Char* name) {
    Impl* self = Of(data);
    self->Flush();
    if (self->stopped || self->failure) return;
    --self->depth;
    std::string_view ns, local;
    SplitName(name, ns, local);
    self->handler->EndElement(local);
  }
  static void OnText(void* data, const XML_Char* s, int len) {
    Impl* self = Of(data);
    if (self->stopped || self->failure) return;
    // Pieces mode passes each chunk straight through, with neither the buffer nor the size cap.
    if (self->pieces) {
      self->handler->Text(std::string_view(s, static_cast<size_t>(len)));
      return;
    }
    // The test comes before appending, so the buffer never grows past max_text; with the default
    // 64 MiB the message says 64.
    if (self->text.size() + static_cast<size_t>(len) > self->max_text) {
      self->Abort(Error(fmt::format("一段文字超過上限（{} MiB）", self->max_text >> 20),
                        ErrorKind::TooLarge));
      return;
    }
    self->text.append(s, static_cast<size_t>(len));
  }
  // Both the start and the end of a CDATA section flush, so its contents reach the handler as a
  // token of their own.
  static void OnBoundary(void* data) { Of(data)->Flush(); }
  static void OnComment(void* data, const XML_Char*) { Of(data)->Flush(); }
  static void OnPI(void* data, const XML_Char*, const XML_Char*) { Of(data)->Flush(); }
  static void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int,
                           const XML_Char*, const XML_Char*, const XML_Char*,
                           const XML_Char*) {
    // Any declared entity, internal or external, ends the parse, so none is ever expanded.
    Of(data)->Abort(Error("文件自行宣告了實體，不予展開"));
  }
  static void OnSkippedEntity(void* data, const XML_Char* name, int) {
    // A reference expat skips instead of expanding is refused rather than silently dropped from
    // the text.
    Of(data)->Abort(Error(fmt::format("無法解析的實體參照 &{};", name)));
  }
};

Parser::Parser(Handler& handler, size_t max_text, size_t max_depth) : impl_(new Impl) {
  impl_->handler = &handler;
  impl_->max_text = max_text;
  impl_->max_depth = max_depth;
  // Namespace processing joins each resolved URI and local name with kSep; the null encoding lets
  // expat take it from the document.
  impl_->p = XML_ParserCreateNS(nullptr, kSep);
  XML_SetUserData(impl_->p, impl_);
  XML_SetElementHandler(impl_->p, &Impl::OnStart, &Impl::OnEnd);
  XML_SetCharacterDataHandler(impl_->p, &Impl::OnText);
  XML_SetCdataSectionHandler(impl_->p, &Impl::OnBoundary, &Impl::OnBoundary);
  XML_SetCommentHandler(impl_->p, &Impl::OnComment);
  XML_SetProcessingInstructionHandler(impl_->p, &Impl::OnPI);
  XML_SetEntityDeclHandler(impl_->p, &Impl::OnEntityDecl);
  XML_SetSkippedEntityHandler(impl_->p, &Impl::OnSkippedEntity);
  // External parameter entities, and so any external DTD subset, are never read.
  XML_SetParamEntityParsing(impl_->p, XML_PARAM_ENTITY_PARSING_NEVER);
}

Parser::~Parser() {
  XML_ParserFree(impl_->p);
  delete impl_;
}

void Parser::Stop() {
  // A call after a stop or a fault changes nothing, so a stored error is never turned into a quiet
  // stop.
  if (impl_->stopped || impl_->failure) return;
  impl_->stopped = true;
  XML_StopParser(impl_->p, XML_FALSE);
}

void Parser::Abort(Error error) { impl_->Abort(std::move(error)); }

void Parser::TextInPieces() { impl_->pieces = true; }

Status Parser::Feed(std::string_view piece, bool last) {
  Impl& m = *impl_;
  // The error test comes before stopped and done, so a failed parser keeps reporting its error.
  if (m.failure) return Fail(*m.failure);
  if (m.stopped || m.done) return {};
  while (true) {
    // XML_Parse takes an int length, so a huge piece goes in chunks of at most INT_MAX / 2 bytes
    // and only the chunk ending the piece carries the final flag. An empty piece still makes one
    // call of length 0, which is how Feed("", true) finishes a parse.
    const size_t n = std::min<size_t>(piece.size(), INT_MAX / 2);
    const bool final_piece = last && n == piece.size();
    const XML_Status st = XML_Parse(m.p, piece.data(), static_cast<int>(n), final_piece);
    // A fault raised by a callback takes precedence over expat's own status.
    if (m.failure) return m.FailAfterFlush();
    if (m.stopped) return {};
    if (st != XML_STATUS_OK) {
      // Expat counts columns from zero, hence the + 1.
      m.failure = Error(fmt::format("XML 第 {} 行第 {} 欄：{}", XML_GetCurrentLineNumber(m.p),
                                    XML_GetCurrentColumnNumber(m.p) + 1,
                                    XML_ErrorString(XML_GetErrorCode(m.p))));
      return m.FailAfterFlush();
    }
    piece.remove_prefix(n);
    if (piece.empty()) break;
  }
  if (last) {
    // The run left after the last markup is handed over, and done turns later calls into no-ops.
    m.Flush();
    m.done = true;
  }
  return {};
}

const std::string_view* FindAttr(const std::vector<Attr>& attrs, std::string_view ns,
                                 std::string_view local) {
  for (const Attr& a : attrs) {
    // Both namespace and local name must match, an unqualified attribute having an empty ns; the
    // pointer refers into attrs.
    if (a.local == local && a.ns == ns) return &a.value;
  }
  return nullptr;
}

Status Parse(std::string_view doc, Handler& handler, size_t max_text, size_t max_depth) {
  Parser p(handler, max_text, max_depth);
  // The whole document goes in as one final piece, so the parser ends with this call.
  return p.Feed(doc, true);
}

}  // namespace dovrel::xml
