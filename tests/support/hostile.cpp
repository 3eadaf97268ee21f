/*
 * Builds oversized or deeply nested Office packages for tests of parser limits, and runs a check
 * in a forked child under memory and time limits. The shared-blob builders make a zip with one
 * large part, then pass it with that part's name and a list of extra names to ShareEntryData. The
 * other builders repeat small XML units many times, or nest elements to a given depth. RunBounded
 * reports whether the check passed, returned false, threw or was killed by a signal.
 */
#include "support/hostile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/zip_builder.h"

namespace dovrel::testing {

namespace {

const char kSheetNs[] =
    "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
const char kSlideNs[] =
    "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
const char kWordNs[] = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

// Reserving first avoids repeated regrowth. The result is unit.size() * n bytes, and n of 0 gives
// "".
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Only a shared-strings part and sheet1 are packed. The single <si> is shared index 0.
std::string Workbook(const std::string& shared, const std::string& sheet_data) {
  return ZipBuilder()
      .Add("[Content_Types].xml", "<Types/>")
      .Add("xl/sharedStrings.xml", std::string("<sst ") + kSheetNs + "><si><t>" + shared +
                                       "</t></si></sst>")
      .Add("xl/worksheets/sheet1.xml", std::string("<worksheet ") + kSheetNs + "><sheetData>" +
                                           sheet_data + "</sheetData></worksheet>")
      .Build();
}

std::string Presentation(const std::string& slide_body) {
  return ZipBuilder()
      .Add("[Content_Types].xml", "<Types/>")
      .Add("ppt/slides/slide1.xml", std::string("<p:sld ") + kSlideNs + "><p:cSld><p:txBody>" +
                                        slide_body + "</p:txBody></p:cSld></p:sld>")
      .Build();
}

// Both ends are inclusive: Names("x", 2, 4) gives x2.xml, x3.xml and x4.xml. If from is greater
// than to, the list is empty.
std::vector<std::string> Names(std::string_view prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::string(prefix) + std::to_string(i) + ".xml");
  return out;
}

// The first field of statm is the total program size in pages; multiplying by the page size gives
// bytes. If the file cannot be read, the result is 0.
uint64_t AddressSpaceNow() {
  unsigned long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string EmptyElements(std::string_view open, size_t bytes, std::string_view close) {
  // "<a:x/>" is 6 bytes, so the filler is bytes rounded down to a multiple of 6. For example, 100
  // gives 16 elements, which is 96 bytes, plus open and close.
  return std::string(open) + Repeat("<a:x/>", bytes / 6) + std::string(close);
}

std::string SharedBlobPresentation(int notes, size_t blob_bytes) {
  const std::string zip =
      ZipBuilder()
          .Add("[Content_Types].xml", "<Types/>")
          .Add("ppt/slides/slide1.xml", std::string("<p:sld ") + kSlideNs +
                                            "><p:cSld><p:txBody><a:p><a:t>hello</a:t></a:p>"
                                            "</p:txBody></p:cSld></p:sld>")
          .Add("ppt/notesSlides/notesSlide1.xml",
               EmptyElements(std::string("<p:notes ") + kSlideNs + ">", blob_bytes, "</p:notes>"))
          .Build();
  // notesSlide1 is the real part, and the names run from 2 to notes, so a request for notes parts
  // asks for that many in total.
  return ShareEntryData(zip, "ppt/notesSlides/notesSlide1.xml",
                        Names("ppt/notesSlides/notesSlide", 2, notes));
}

std::string SharedBlobWorkbook(int sheets, size_t blob_bytes) {
  // "<x/>" is 4 bytes, so blob_bytes / 4 empty elements come before the one real cell.
  const std::string sheet = std::string("<worksheet ") + kSheetNs + "><sheetPr>" +
                            Repeat("<x/>", blob_bytes / 4) + "</sheetPr><sheetData><row><c " +
                            "t=\"inlineStr\"><is><t>hello</t></is></c></row></sheetData></worksheet>";
  const std::string zip = ZipBuilder()
                              .Add("[Content_Types].xml", "<Types/>")
                              .Add("xl/worksheets/sheet1.xml", sheet)
                              .Build();
  return ShareEntryData(zip, "xl/worksheets/sheet1.xml", Names("xl/worksheets/sheet", 2, sheets));
}

std::string SharedStringWorkbook(size_t string_chars, int cells) {
  // Every cell refers to shared index 0, so one stored string is read cells times. For example,
  // 1000 characters in 1000 cells gives a million characters.
  return Workbook(std::string(string_chars, 'x'),
                  Repeat("<row><c t=\"s\"><v>0</v></c></row>", static_cast<size_t>(cells)));
}

std::string WideRowWorkbook(size_t cells) {
  // One row holds cells references to the same 500-character shared string.
  return Workbook(std::string(500, 'w'), "<row>" + Repeat("<c t=\"s\"><v>0</v></c>", cells) + "</row>");
}

std::string FoldingPresentation(size_t chars, size_t runs) {
  // Each run holds chars copies of a 3-byte sequence, which is 3 * chars bytes of text per run.
  const std::string run = "<a:r><a:t>" + Repeat("\xEF\xB7\xBA", chars) + "</a:t></a:r>";
  return Presentation("<a:p>" + Repeat(run, runs) + "</a:p>");
}

std::string DeepDocx(size_t depth) {
  // The "after" run sits inside depth nested paragraphs, while "before" sits outside the nesting.
  const std::string doc = std::string("<w:document ") + kWordNs +
                          "><w:body><w:p><w:r><w:t>before</w:t></w:r></w:p>" +
                          Repeat("<w:p>", depth) + "<w:r><w:t>after</w:t></w:r>" +
                          Repeat("</w:p>", depth) + "</w:body></w:document>";
  return ZipBuilder().Add("[Content_Types].xml", "<Types/>").Add("word/document.xml", doc).Build();
}

std::string DeepPresentation(size_t depth) {
  return Presentation("<a:p><a:r><a:t>before</a:t></a:r></a:p>" + Repeat("<a:p>", depth) +
                      "<a:r><a:t>after</a:t></a:r>" + Repeat("</a:p>", depth));
}

BoundedOutcome RunBounded(uint64_t extra_bytes, int seconds, const std::function<bool()>& fn) {
  // Flushing before fork keeps buffered output from being written twice, once by the parent and
  // once by the child.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The limit is measured in the child from its current size, so extra_bytes is headroom on top
    // of what it already uses.
    const uint64_t limit = AddressSpaceNow() + extra_bytes;
    const rlimit as{limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::alarm(static_cast<unsigned>(seconds));
    bool ok = false;
    try {
      ok = fn();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(ok ? 0 : 1);
  }
  BoundedOutcome out;
  int status = 0;
  // Either fork failed or the wait did not return this child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
    out.how = "could not run the child";
    return out;
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    // Code 0 means passed and 1 means returned false. Any other code, such as 3 from a throw,
    // counts as not finished.
    out.finished = code == 0 || code == 1;
    out.passed = code == 0;
    out.how = code == 0 ? "passed" : code == 1 ? "returned false" : "threw (out of memory?)";
  } else if (WIFSIGNALED(status)) {
    // SIGALRM means the alarm from the child ran out.
    out.how = std::string("ended by signal ") + std::to_string(WTERMSIG(status)) +
              (WTERMSIG(status) == SIGALRM ? " (out of time)" : "");
  }
  return out;
}

}  // namespace dovrel::testing
