// The language server, byte for byte: framing of what it reads, what it
// answers to each method, hostile streams, and `qel lsp` end to end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bytecode/conn_fields.hpp"
#include "checker/checker.hpp"
#include "lexer/lexer.hpp"
#include "lsp/documents.hpp"
#include "lsp/handler.hpp"
#include "lsp/json_writer.hpp"
#include "lsp/positions.hpp"
#include "lsp/protocol.hpp"
#include "lsp/server.hpp"
#include "lsp/transport.hpp"
#include "parser/parser.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server.hpp"

// The largest single allocation made while a LargestAllocation is alive: the
// way to see that a huge announced length is never allocated.
namespace {
// Switches the measuring in operator new on and off. It is atomic because the replaced operators
// serve the whole program, so another thread may allocate while a test flips it. Relaxed loads
// suffice in operator new, since the flag guards no other data.
std::atomic<bool> gTrackAllocations{false};
// The largest request seen since the last LargestAllocation was constructed. It survives the end
// of tracking and goes back to zero in the next constructor, so it means something only between
// one construction and the next.
std::atomic<std::size_t> gLargestAllocation{0};
}  // namespace

// Replaces the global allocation function for the whole test binary. It must not allocate through
// itself, so it uses atomics and malloc alone. While tracking is off it costs one atomic load.
void* operator new(std::size_t size) {
  if (gTrackAllocations.load(std::memory_order_relaxed)) {
    std::size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    // Keeps a running maximum without a lock. When the exchange fails it reloads seen, so the loop
    // ends either with size stored or on finding that another thread stored something at least as
    // large. With 100 recorded and a request of 300, the first successful exchange stores 300; a
    // later request of 200 fails the comparison and skips the loop.
    while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  // A request for zero bytes becomes one byte, because malloc(0) may return null while operator
  // new has to return a non-null pointer on success. The exception is reached only when malloc
  // itself fails.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The library's temporary buffers (std::stable_sort's) come from the
// nothrow form and go back through the plain delete: it must allocate here too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The nothrow form goes through the throwing one, so its requests are measured too and its
  // memory also comes from malloc, which is what the delete operators below release with free.
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    // A noexcept function may not let bad_alloc out: that would end the process. Null is how the
    // nothrow form reports failure to its caller.
    return nullptr;
  }
}
// Not inlined, so that no caller sees a new paired with free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
// The sized form ignores the size, since free finds the block from the pointer. It has to be
// replaced with the plain one, because the compiler may call either for the same delete expression
// and both must match the malloc in operator new.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Called when a constructor throws after a nothrow new has obtained its memory, so it must release
// with free as well.
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qel::lsp {
namespace {

using namespace std::string_literals;

// Measures through the two globals above, not through state of its own, so one instance at a time:
// a second constructor would wipe the first one's maximum, and whichever is destroyed first would
// stop the measuring for both.
class LargestAllocation {
 public:
  // Resets the maximum before turning tracking on. In the other order, an allocation made by
  // another thread between the two steps would be recorded and then erased.
  LargestAllocation() {
    gLargestAllocation = 0;
    gTrackAllocations = true;
  }
  // Stops the recording but leaves the maximum in place. The value is read through bytes() while
  // the object is still alive, as serveMeasured does in its return statement.
  ~LargestAllocation() { gTrackAllocations = false; }
  std::size_t bytes() const { return gLargestAllocation.load(); }
};

// ---------------------------------------------------------------------------
// Helpers: framing written out independently of the server's own.

std::string framed(std::string_view body) {
  // The length is the size in bytes, not in characters, which matters for bodies with non-ASCII
  // text: a body of two ASCII braces gives 2, while a lone "é" in UTF-8 also gives 2. The result
  // can be joined to other framed messages with nothing in between.
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Everything the server writes for `input`, read in one piece.
std::string serve(std::string input) {
  // The input is held in memory and ends after its last byte, so Start returns on its own once the
  // text is consumed or an "exit" message is met. The status it returns is dropped here; the
  // lifecycle tests look at it.
  StringInput in(std::move(input));
  StringOutput out;
  Server(in, out).Start();
  return out.text;
}

// The same, and the largest single allocation the server made meanwhile.
std::pair<std::string, std::size_t> serveMeasured(std::string input) {
  StringInput in(std::move(input));
  StringOutput out;
  // Declared after the input has been moved into place, so the storage of a test's own large input
  // is not counted. What is counted is whatever is allocated between here and the end of the
  // function, including growth of the output.
  LargestAllocation largest;
  Server(in, out).Start();
  return {out.text, largest.bytes()};
}
// Reads at most `chunk` bytes per call, so every line and body straddles reads.
class TrickleInput final : public Input {
 public:
  // The chunk must be at least 1: with 0 the first Read would return 0, which stands for the end
  // of the input, and no data would be served.
  TrickleInput(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  std::ptrdiff_t Read(char* buf, std::size_t n, std::string&) override {
    // The smallest of three bounds: the caller's buffer, the chunk and what is left. Ten bytes in
    // chunks of seven come out as 7, then 3, then 0, and that 0 tells the reader that the input
    // has ended. The error text is left untouched because this input does not fail.
    const std::size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// Feeds the same bytes as serve() but through short reads, so a test can show that the answer does
// not depend on where one read ends and the next begins. With a chunk of 1, even the two bytes of
// a line end arrive in separate reads.
std::string serveInPieces(std::string input, std::size_t chunk) {
  TrickleInput in(std::move(input), chunk);
  StringOutput out;
  Server(in, out).Start();
  return out.text;
}

// A hover request with the given id member text ("" for no id member).
std::string hover(std::string_view idJson) {
  // The id is inserted as JSON text, not as a value, so a test can send any spelling of it: 7.0,
  // 25e1, an object, or bytes that are not valid UTF-8. An empty argument leaves the member out,
  // which turns the request into a notification.
  std::string body = R"({"jsonrpc":"2.0",)";
  if (!idJson.empty()) body += R"("id":)" + std::string(idJson) + ",";
  return body + R"("method":"textDocument/hover","params":{"textDocument":{"uri":"file:///a.qel"},)"
                R"("position":{"line":0,"character":3}}})";
}

// Its answer: the id as written back, and a null result.
std::string hoverAnswer(std::string_view idJson) {
  // Takes the id as the server is expected to write it, which may differ from how it was sent:
  // hover("7.0") is paired with hoverAnswer("7"). The members stand in alphabetical order, as in
  // the other expected messages.
  return framed(R"({"id":)" + std::string(idJson) + R"(,"jsonrpc":"2.0","result":null})");
}

// The body used throughout the framing tests. It is 140 bytes long, so its header reads
// "Content-Length: 140"; the tests compute that length from the string, so that its text can
// change without touching them.
const std::string kHover1 = hover("1");
const std::string kHover2 = hover("2");
// Spelled out in full, with 38 as the literal length of the body, so this one expected answer does
// not depend on framed() or hoverAnswer(). A mistake in those helpers would then show up as a
// mismatch with this constant.
const std::string kAnswer1 =
    "Content-Length: 38\r\n\r\n{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":null}";
const std::string kAnswer2 = hoverAnswer("2");

// ---------------------------------------------------------------------------
// Transport: framing, ids, and what is dropped.

// A header of exactly `bytes` bytes before its empty line: a field padded to
// size, then the length of kHover1.
std::string paddedHeader(std::size_t bytes) {
  // With kHover1 at 140 bytes this line takes 21 bytes, its line end included. The padding is what
  // remains after it, the field name and the padding's own line end.
  const std::string length = "Content-Length: " + std::to_string(kHover1.size()) + "\r\n";
  const std::string field = "X-Padding: ";
  // For a total of 100 bytes the padding is 100 - 11 - 2 - 21 = 66 characters, and 11 + 66 + 2 +
  // 21 gives 100 again; the closing empty line is not part of the count. The argument must be at
  // least 34, because the subtraction is unsigned and would wrap below that.
  return field + std::string(bytes - field.size() - 2 - length.size(), 'x') + "\r\n" + length +
         "\r\n";
}

// One test case as raw bytes in and raw bytes out. Both sides include the framing, so a case can
// state a broken header as easily as a sound message, and an empty output says that nothing at all
// was written.
struct Exchange {
  const char* name;
  std::string input;
  std::string output;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print a
// parameter. Without it a failing case would be shown as a dump of the object's bytes instead of
// its name.
void PrintTo(const Exchange& c, std::ostream* os) { *os << c.name; }

// Shared by the suites whose parameter has a name member. GoogleTest builds the test's name from
// the result, so names must be unique within one instantiation and hold only letters, digits and
// underscores.
auto CaseName = [](const auto& info) { return std::string(info.param.name); };

// Carries no set-up of its own: the fixture exists so that several tables below can be
// instantiated for the same test, each under its own prefix.
class LspTransport : public ::testing::TestWithParam<Exchange> {};

// Runs a case three times, with the input whole, then in pieces of one and of seven bytes. All
// three must give the same bytes, so a parser that assumed a line or body arrives in one read
// would pass the first check and fail the others.
TEST_P(LspTransport, WritesExactBytes) {
  EXPECT_EQ(serve(GetParam().input), GetParam().output);
  // The same bytes arriving one at a time, and seven at a time.
  EXPECT_EQ(serveInPieces(GetParam().input, 1), GetParam().output);
  // Seven shares no factor with the lengths of the line ends, so cuts drift through the message:
  // inside a field name, between a carriage return and its line feed, or a few bytes into the
  // body.
  EXPECT_EQ(serveInPieces(GetParam().input, 7), GetParam().output);
}

// Many cases put the request with id 2 after the odd part: an answer to it proves that the reader
// found the next message boundary. In LengthShorterThanBody, 10 bytes are taken as the body and
// fail to parse, the other 130 are read as a header line without a length, the empty line closes
// that header, and the properly framed request is then answered.
INSTANTIATE_TEST_SUITE_P(
    Framing, LspTransport,
    ::testing::Values(
        Exchange{"EmptyInput", "", ""}, Exchange{"OnlyBlankLines", "\r\n\r\n\r\n", ""},
        Exchange{"HoverWithIdOne", framed(kHover1), kAnswer1},
        Exchange{"BlankLinesAroundMessages",
                 "\r\n" + framed(kHover1) + "\r\n\r\n" + framed(kHover2), kAnswer1 + kAnswer2},
        Exchange{"EmptyObjectIsIgnored", "Content-Length: 2\r\n\r\n{}", ""},
        // Exactly two bytes are taken: the request right after it is read in step.
        Exchange{"EmptyObjectThenRequest", "Content-Length: 2\r\n\r\n{}" + framed(kHover1),
                 kAnswer1},
        Exchange{"BareLineFeeds",
                 "Content-Length: " + std::to_string(kHover1.size()) + "\n\n" + kHover1, kAnswer1},
        Exchange{"WhitespaceAroundJson", framed(" \r\n\t" + kHover1 + "\n "), kAnswer1},
        Exchange{"LastLineWithoutLineFeed", framed(kHover1) + "Content-Length: 38", kAnswer1},
        Exchange{"BodyCutShort", "Content-Length: 90\r\n\r\n" + kHover1.substr(0, 20), ""},
        Exchange{"LengthLongerThanBody", "Content-Length: 500\r\n\r\n" + kHover1, ""},
        // The number is taken as the body length and nothing more: a length
        // shorter than the JSON cuts it, and the rest is read as a header line.
        Exchange{"LengthShorterThanBody",
                 "Content-Length: 10\r\n\r\n" + kHover1 + "\r\n\r\n" + framed(kHover2), kAnswer2},
        // A negative length reads no body: the next bytes are the next header.
        Exchange{"NegativeLength", "Content-Length: -5\r\n\r\n" + framed(kHover1), kAnswer1},
        Exchange{"MostNegativeLength",
                 "Content-Length: -9223372036854775808\r\n\r\n" + framed(kHover1), kAnswer1},
        // "Content-Length:38": no number, the empty line is discarded and the
        // body is then read as the next header line.
        Exchange{"NoBlankAfterColon",
                 "Content-Length:" + std::to_string(kHover1.size()) + "\r\n\r\n" + kHover1 +
                     "\r\n\r\n" + framed(kHover2),
                 kAnswer2},
        // Other header fields are read and skipped, before or after the length.
        Exchange{"ContentTypeAfterLength",
                 "Content-Length: " + std::to_string(kHover1.size()) +
                     "\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n" +
                     kHover1 + framed(kHover2),
                 kAnswer1 + kAnswer2},
        Exchange{"ContentTypeBeforeLength",
                 "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: " +
                     std::to_string(kHover1.size()) + "\r\n\r\n" + kHover1 + framed(kHover2),
                 kAnswer1 + kAnswer2},
        Exchange{"SeveralOtherFields",
                 "X-A: 1\r\nContent-Length: " + std::to_string(kHover1.size()) +
                     "\r\nX-B: 2\r\nX-C:\r\n\r\n" + kHover1 + framed(kHover2),
                 kAnswer1 + kAnswer2},
        // A header without a length is skipped whole, and no body is read.
        Exchange{"HeaderWithoutLength",
                 "Content-Type: application/vscode-jsonrpc\r\n\r\n" + framed(kHover1), kAnswer1},
        // The last length of a header counts, usable or not.
        Exchange{"LastLengthCounts",
                 "Content-Length: 5\r\nContent-Length: " + std::to_string(kHover1.size()) +
                     "\r\n\r\n" + kHover1 + framed(kHover2),
                 kAnswer1 + kAnswer2},
        Exchange{"LastLengthUnusable",
                 "Content-Length: " + std::to_string(kHover1.size()) +
                     "\r\nContent-Length: x\r\n\r\n" + kHover1 + "\r\n\r\n" + framed(kHover2),
                 kAnswer2},
        // A line feed alone is an empty line too, between messages as in one.
        Exchange{"BareLineFeedBetweenMessages", framed(kHover1) + "\n\n" + framed(kHover2),
                 kAnswer1 + kAnswer2},
        // A header up to kMaxHeader bytes is read; a longer one is thrown
        // away whole, and what follows its empty line is the next header.
        Exchange{"HeaderAtTheLimit", paddedHeader(kMaxHeader) + kHover1 + framed(kHover2),
                 kAnswer1 + kAnswer2},
        Exchange{"HeaderPastTheLimit",
                 paddedHeader(kMaxHeader + 1) + kHover1 + "\r\n\r\n" + framed(kHover2), kAnswer2}),
    CaseName);

// A header line and one blank line, then the hover request with id 1, then
// the one with id 2 framed properly. When the header gives the right length,
// both are answered; when it gives no usable number, the first request's bytes
// are read as a header line and only the second is answered.
Exchange headerCase(const char* name, const std::string& headerLine, bool usable) {
  // With a usable length the 140 bytes are the body, and the two line ends after it are skipped as
  // blank lines between messages. With an unusable one the header ends without a length, the body
  // text is read as a header line of the next header, and those same two line ends close it.
  // Either way the request with id 2 starts at a clean boundary.
  return {name, headerLine + "\r\n" + kHover1 + "\r\n\r\n" + framed(kHover2),
          usable ? kAnswer1 + kAnswer2 : kAnswer2};
}

// Computed once from kHover1 and defined after it: objects at namespace scope within one source
// file are initialised in the order of their definitions, so the string it measures already
// exists.
const std::string kLen = std::to_string(kHover1.size());

// Together these state what counts as a length. The name matches in any letter case but must start
// the line and touch the colon; at least one blank or tab follows; a sign and leading zeros are
// accepted; text after the digits is ignored. The last digit of 9223372036854775808 takes it one
// past the largest signed 64-bit value, so that line gives no number.
INSTANTIATE_TEST_SUITE_P(
    HeaderLines, LspTransport,
    ::testing::Values(
        headerCase("Plain", "Content-Length: " + kLen + "\r\n", true),
        headerCase("TabAfterColon", "Content-Length:\t" + kLen + "\r\n", true),
        headerCase("SeveralBlanks", "Content-Length: \t  " + kLen + "\r\n", true),
        headerCase("PlusSign", "Content-Length: +" + kLen + "\r\n", true),
        headerCase("LeadingZeros", "Content-Length: 000" + kLen + "\r\n", true),
        headerCase("TextAfterNumber", "Content-Length: " + kLen + "; charset=utf-8\r\n", true),
        headerCase("InvalidUtf8AfterNumber", "Content-Length: " + kLen + "\xff\xfe\xc3\r\n", true),
        headerCase("LowerCaseName", "content-length: " + kLen + "\r\n", true),
        headerCase("UpperCaseName", "CONTENT-LENGTH: " + kLen + "\r\n", true),
        headerCase("MixedCaseName", "cOnTeNt-LeNgTh: " + kLen + "\r\n", true),
        headerCase("Misspelt", "Content-Lenght: " + kLen + "\r\n", false),
        headerCase("BlankBeforeColon", "Content-Length : " + kLen + "\r\n", false),
        headerCase("LeadingBlank", " Content-Length: " + kLen + "\r\n", false),
        headerCase("NoDigits", "Content-Length: \r\n", false),
        headerCase("SignWithoutDigits", "Content-Length: -\r\n", false),
        headerCase("NumberTooLarge", "Content-Length: 9223372036854775808\r\n", false),
        headerCase("InvalidUtf8InName", "Content-\xffLength: " + kLen + "\r\n", false),
        headerCase("OtherHeader", "Content-Type: application/json\r\n", false)),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Ids, LspTransport,
    ::testing::Values(Exchange{"Text", framed(hover(R"("abc")")), hoverAnswer(R"("abc")")},
                      Exchange{"EmptyText", framed(hover(R"("")")), hoverAnswer(R"("")")},
                      Exchange{"TextWithEscapes", framed(hover(R"("\u00e9\n\"")")),
                               hoverAnswer("\"\u00e9\\n\\\"\"")},
                      Exchange{"TextWithHtmlCharacters", framed(hover(R"("a<b>&c\u2028")")),
                               hoverAnswer(R"("a\u003cb\u003e\u0026c\u2028")")},
                      Exchange{"TextThatLooksLikeANumber", framed(hover(R"("7.0")")),
                               hoverAnswer(R"("7.0")")},
                      Exchange{"IntegralFraction", framed(hover("7.0")), hoverAnswer("7")},
                      Exchange{"Fraction", framed(hover("1.5")), hoverAnswer("1.5")},
                      Exchange{"Negative", framed(hover("-3")), hoverAnswer("-3")},
                      Exchange{"Zero", framed(hover("0")), hoverAnswer("0")},
                      Exchange{"ExponentForm", framed(hover("25e1")), hoverAnswer("250")},
                      Exchange{"BelowExponentRange", framed(hover("123456789012345678901")),
                               hoverAnswer("123456789012345680000")},
                      Exchange{"ExponentRange", framed(hover("1e21")), hoverAnswer("1e+21")},
                      Exchange{"Small", framed(hover("0.000001")), hoverAnswer("0.000001")},
                      Exchange{"Tiny", framed(hover("1e-7")), hoverAnswer("1e-7")},
                      Exchange{"PastDoublePrecision", framed(hover("9007199254740993")),
                               hoverAnswer("9007199254740992")},
                      Exchange{"Boolean", framed(hover("true")), hoverAnswer("true")},
                      Exchange{"Object", framed(hover(R"({"b":1,"a":[2,"x"]})")),
                               hoverAnswer(R"({"a":[2,"x"],"b":1})")},
                      Exchange{"Missing", framed(hover("")), ""},
                      Exchange{"Null", framed(hover("null")), ""}),
    CaseName);

// The framing of these bodies is right, so what is tested is the body alone: nothing is written
// for it, not even an error response. The byte cases are malformed UTF-8 of different kinds: C0 AF
// is an overlong slash, ED A0 80 encodes the surrogate U+D800, and F4 90 80 80 would be U+110000,
// one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    DroppedBodies, LspTransport,
    ::testing::Values(
        Exchange{"Array", framed("[1,2]"), ""},
        Exchange{"BatchOfRequests", framed("[" + kHover1 + "]"), ""},
        Exchange{"Number", framed("42"), ""}, Exchange{"Null", framed("null"), ""},
        Exchange{"Text", framed(R"("initialize")"), ""},
        Exchange{"MethodIsNumber", framed(R"({"jsonrpc":"2.0","id":1,"method":5})"), ""},
        Exchange{"MethodIsNull", framed(R"({"jsonrpc":"2.0","id":1,"method":null})"), ""},
        Exchange{"MethodIsArray", framed(R"({"jsonrpc":"2.0","id":1,"method":["initialize"]})"),
                 ""},
        Exchange{"NoMethod", framed(R"({"jsonrpc":"2.0","id":1,"params":{}})"), ""},
        Exchange{"UnclosedObject", framed(kHover1.substr(0, kHover1.size() - 1)), ""},
        Exchange{"TrailingComma", framed(R"({"id":1,"method":"initialize",})"), ""},
        Exchange{"SingleQuotes", framed(R"({'id':1,'method':'initialize'})"), ""},
        Exchange{"Comment", framed("/* hi */" + kHover1), ""},
        Exchange{"BytesAfterObject", framed(kHover1 + "x"), ""},
        Exchange{"TwoObjectsInOneBody", framed(kHover1 + kHover1), ""},
        Exchange{"InvalidUtf8InOtherMember",
                 framed(R"({"id":1,"method":"initialize","x":")"
                        "\xff\"}"),
                 ""},
        Exchange{"InvalidUtf8InMethod", framed("{\"id\":1,\"method\":\"initialize\xc3\"}"), ""},
        Exchange{"InvalidUtf8InId", framed(hover("\"\xc3(\"")), ""},
        Exchange{"InvalidUtf8InKey", framed("{\"id\":1,\"method\":\"initialize\",\"\x80\":1}"), ""},
        Exchange{"OverlongUtf8", framed("{\"id\":1,\"method\":\"initialize\",\"x\":\"\xc0\xaf\"}"),
                 ""},
        Exchange{"EncodedSurrogate",
                 framed("{\"id\":1,\"method\":\"initialize\",\"x\":\"\xed\xa0\x80\"}"), ""},
        Exchange{"PastLastCodePoint",
                 framed("{\"id\":1,\"method\":\"initialize\",\"x\":\"\xf4\x90\x80\x80\"}"), ""},
        // A dropped message does not disturb the one after it.
        Exchange{
            "DroppedThenAnswered",
            framed("[1]") + framed("{\"id\":1,\"method\":\"initialize\xc3\"}") + framed(kHover1),
            kAnswer1}),
    CaseName);

// A request cut off anywhere, header included, gives no output.
TEST(LspTransportCut, InputEndingAnywhereInAMessageIsIgnored) {
  // The header takes 23 bytes and the body 140, so there are 163 cuts, from no bytes at all to all
  // but the last one.
  const std::string whole = framed(kHover1);
  // The bound excludes the whole message, which would be answered. Every shorter prefix must stay
  // silent, whether the input ends in the field name, in the line end or in the body.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    EXPECT_EQ(serve(whole.substr(0, n)), "") << "cut after " << n << " bytes";
    // The same cut after a complete message: the answer already owed must still be written, and
    // the fragment behind it must add nothing.
    EXPECT_EQ(serve(framed(kHover2) + whole.substr(0, n)), kAnswer2)
        << "cut after " << n << " bytes";
  }
}

// ---------------------------------------------------------------------------
// Read errors: logged and retried; errors within a message are not reported.

// Serves the pieces of `script` in order; an entry equal to kFail makes one
// read fail with the reason "boom".
const std::string kFail = "\x01<fail>";

// An input whose entries fix where one read stops and the next starts. A read does not go past the
// end of an entry, so a test can place a failure after an exact number of bytes.
class ScriptedInput final : public Input {
 public:
  // Takes the script by value because Read consumes it: text entries are shortened from the front
  // as they are handed out.
  explicit ScriptedInput(std::vector<std::string> script) : script_(std::move(script)) {}
  std::ptrdiff_t Read(char* buf, std::size_t n, std::string& error) override {
    while (step_ < script_.size() && script_[step_].empty()) ++step_;
    // Reached once the remaining entries are used up, or were empty to begin with. Returning 0
    // reports the end of the input, and later calls give the same result.
    if (step_ == script_.size()) return 0;
    // An entry has to equal kFail as a whole to be a failure. Text that merely contains it would
    // be served as ordinary bytes.
    if (script_[step_] == kFail) {
      // Steps past the entry before reporting the failure, so it happens once and the next read
      // goes on with what follows. Without this step a reader that retries would fail for ever.
      ++step_;
      error = "boom";
      // A negative count marks a failed read, as opposed to 0 for the end of the input. The reason
      // travels in the error argument and shows up as "boom" in the log lines the tests look for.
      return -1;
    }
    // A reference, so that the erase below shortens the entry inside the script. If the caller's
    // buffer holds 4 bytes and the entry 10, the reads give 4, 4 and 2; the loop at the top of the
    // next call then passes over the emptied entry.
    std::string& piece = script_[step_];
    const std::size_t k = std::min(n, piece.size());
    std::copy_n(piece.data(), k, buf);
    piece.erase(0, k);
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  std::vector<std::string> script_;
  std::size_t step_ = 0;
};

// Keeps the protocol's output apart from what was logged, so a test can show both that the answers
// are right and that the log says neither too much nor too little.
struct ServedWithErrors {
  std::string out;
  std::string err;
};

// Serves one script while the process's standard error is captured. GoogleTest allows one such
// capture at a time, so this must not be called from code that is already capturing.
ServedWithErrors serveScript(std::vector<std::string> script) {
  ScriptedInput in(std::move(script));
  StringOutput out;
  ::testing::internal::CaptureStderr();
  // Runs between the start of the capture and the call that ends it. The log is therefore complete
  // when it is read: Start has returned by then.
  Server(in, out).Start();
  return {out.text, ::testing::internal::GetCapturedStderr()};
}

// A line of the process logger: "YYYY/MM/DD HH:MM:SS " and the message.
bool isLogLine(std::string_view line, std::string_view message) {
  // A pattern of 20 characters: a 0 stands for any digit, and the slashes, colons and blanks stand
  // for themselves. The values are not checked, so the test does not depend on the clock.
  constexpr std::string_view kStamp = "0000/00/00 00:00:00 ";
  // The size is compared first, which also keeps the rest in bounds: substr throws when its start
  // lies past the end, and the loop below indexes the first 20 characters. Equal sizes mean that
  // nothing may follow the message either.
  if (line.size() != kStamp.size() + message.size() || line.substr(kStamp.size()) != message)
    return false;
  for (std::size_t i = 0; i < kStamp.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // Reads as two rules in one: where the pattern has a 0 the character must be a digit,
    // elsewhere it must be the same character. A 7 in a digit's place passes, a dash in a slash's
    // place does not.
    if (kStamp[i] == '0' ? !digit : line[i] != kStamp[i]) return false;
  }
  return true;
}

// A final line feed does not produce an extra empty entry: "a\nb\n" gives two lines, and an empty
// text gives none. A test that cares about the final line feed has to look at the text itself.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(LspReadErrors, HeaderReadErrorsAreLoggedAndReadingGoesOn) {
  // One failure before the first message and two in a row before the second. Both messages are
  // whole, so both are answered, and three failures have to give three log lines.
  const ServedWithErrors r = serveScript({kFail, framed(kHover1), kFail, kFail, framed(kHover2)});
  EXPECT_EQ(r.out, kAnswer1 + kAnswer2);
  const std::vector<std::string> lines = splitLines(r.err);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  // The reason reported by the input, "boom", must appear after the fixed prefix, so the log
  // carries the cause and not just the fact of a failure.
  for (const std::string& line : lines)
    EXPECT_TRUE(isLogLine(line, "Error reading header: boom")) << line;
  // Checked on the raw text, because splitLines gives the same result with or without a line feed
  // at the end.
  EXPECT_EQ(r.err.back(), '\n');
}

TEST(LspReadErrors, PartOfAHeaderLineReadBeforeAnErrorIsDropped) {
  // "Content-Len" is lost with the error; "gth: N" is then a header line of its own.
  const std::string header = "Content-Length: " + std::to_string(kHover1.size()) + "\r\n";
  // The first 11 bytes are "Content-Len". After the failure the next line is "gth: 140", which is
  // no length field, so the header ends without a length and the body is taken for another header
  // line, up to the empty line behind it. The second request is then read normally.
  const ServedWithErrors r =
      serveScript({header.substr(0, 11), kFail,
                   header.substr(11) + "\r\n" + kHover1 + "\r\n\r\n" + framed(kHover2)});
  EXPECT_EQ(r.out, kAnswer2);
  // One failure, one line: what was lost with the partial header is not reported separately.
  EXPECT_EQ(splitLines(r.err).size(), 1u) << r.err;
}

// An error on a later line of a header loses the lines before it too: the
// empty line is then skipped, and the body is read as a header of its own.
TEST(LspReadErrors, AnErrorWithinAHeaderLosesTheWholeHeader) {
  const std::string header = "Content-Length: " + std::to_string(kHover1.size()) + "\r\n";
  // The length line was complete before the failure and is forgotten all the same. What follows is
  // an empty line between messages, then the body read as a header line without a length, then the
  // request with id 2.
  const ServedWithErrors r = serveScript(
      {header + "Content-Type: x\r\n", kFail, "\r\n" + kHover1 + "\r\n\r\n" + framed(kHover2)});
  EXPECT_EQ(r.out, kAnswer2);
  const std::vector<std::string> lines = splitLines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // The message is the same as for a failure on a header's first line, so the log does not tell
  // how far into the header the reader had come.
  EXPECT_TRUE(isLogLine(lines[0], "Error reading header: boom")) << lines[0];
}

// Unlike a failure in a header, one after the body has begun is silent. Ten of the 140 body bytes
// arrive, the read fails and the message is given up; reading then resumes with a header, where
// the blank line is skipped and the second request is answered.
TEST(LspReadErrors, ErrorsWithinABodyAreNotReported) {
  const std::string header = "Content-Length: " + std::to_string(kHover1.size()) + "\r\n";
  // The message is dropped.
  const ServedWithErrors r =
      serveScript({header + "\r\n" + kHover1.substr(0, 10), kFail, "\r\n" + framed(kHover2)});
  EXPECT_EQ(r.out, kAnswer2);
  // The empty log is the point of the test: the same kind of failure in a header would have left a
  // line here.
  EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Methods.

std::string nullResult(std::string_view idJson) {
  // Gives the same text as hoverAnswer, under a name that fits the answers to "shutdown".
  return framed(R"({"id":)" + std::string(idJson) + R"(,"jsonrpc":"2.0","result":null})");
}

// An error response, its message given as JSON text.
std::string errorAnswer(std::string_view idJson, int code, std::string_view messageJson) {
  return framed(R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
                std::string(messageJson) + R"(},"id":)" + std::string(idJson) +
                R"(,"jsonrpc":"2.0"})");
}

std::string methodNotFound(std::string_view idJson, std::string_view messageJson) {
  // -32601 is JSON-RPC's code for a method that is not found.
  return errorAnswer(idJson, -32601, messageJson);
}

std::string invalidRequest(std::string_view idJson) {
  // -32600 is JSON-RPC's code for an invalid request. The tests expect it for a request that
  // arrives after "shutdown", whatever its method.
  return errorAnswer(idJson, -32600, R"("Server is shut down")");
}

std::string publish(std::string_view uriJson, std::string_view diagnostics) {
  // Both arguments are JSON text: the URI comes with its quotes, the diagnostics as a whole array.
  // There is no id member, since a notification carries none.
  return framed(
      R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":)" +
      std::string(diagnostics) + R"(,"uri":)" + std::string(uriJson) + "}}");
}

// The one diagnostic list, covering one character at `line`:`character`.
std::string oneError(int line, int character, std::string_view messageJson) {
  const std::string l = std::to_string(line);
  return R"([{"message":)" + std::string(messageJson) + R"(,"range":{"end":{"character":)" +
         std::to_string(character + 1) + R"(,"line":)" + l + R"(},"start":{"character":)" +
         std::to_string(character) + R"(,"line":)" + l + R"(}},"severity":1}])";
}

// Turns text into a quoted JSON string with its line feeds, quotes and control characters escaped,
// so a policy can be placed in a message body. It is used for messages to the server and for the
// expected text of formatting edits.
std::string jsonText(std::string_view text) { return Json(std::string(text)).dump(); }

std::string didOpen(std::string_view text, std::string_view uri = "file:///a.qel") {
  // The document version is 1 and the text sits in the document itself. The two are what the
  // document store is later expected to hold, and the version shows up again in rename edits.
  return R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":)" +
         jsonText(uri) + R"(,"languageId":"qel","version":1,"text":)" + jsonText(text) + "}}}";
}

std::string didChange(std::string_view text, std::string_view uri = "file:///a.qel") {
  // The document version is 2, which tells a change apart from the open in the store's tests. The
  // single change has no range, which in the protocol means it replaces the whole text.
  return R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":)" +
         jsonText(uri) + R"(,"version":2},"contentChanges":[{"text":)" + jsonText(text) + "}]}}";
}

// Names the document by its URI alone. The tests send it for documents that are open and for some
// that are not.
std::string didClose(std::string_view uri = "file:///a.qel") {
  return R"({"jsonrpc":"2.0","method":"textDocument/didClose","params":{"textDocument":{"uri":)" +
         jsonText(uri) + "}}}";
}

// The URI as JSON text, quotes included, ready to be placed in an expected message. It matches the
// default URI of didOpen, didChange and didClose.
const char kUriA[] = R"("file:///a.qel")";
const char kNoErrors[] = "[]";
// The result of "initialize" for a client that declared nothing more. A textDocumentSync of 1 asks
// the editor for the full text on each change, which is why the change messages in these tests
// carry whole documents.
const char kCapabilities[] =
    R"({"capabilities":{"completionProvider":{"triggerCharacters":["."]},"hoverProvider":true,"textDocumentSync":1}})";
// A policy that parses without an error, covering both directives used here, a global, a comment,
// nested conditions and both kinds of quotes. Its expected diagnostics are an empty list.
const char kGoodPolicy[] =
    "@listen 8080\n@type \"edge\"\nglobal blocked = new List()\n\n"
    "// Drops SSH from outside.\nlistener Gate(conn) {\n"
    "  if conn.port == 22 then drop else if conn.ip == '10.0.0.1' then accept end\n"
    "  blocked append conn.ip\n}\n";

class LspMethods : public ::testing::TestWithParam<Exchange> {};

// Reads the input in one piece: how it is cut into reads is the transport tests' concern, and
// these cases vary what the messages say.
TEST_P(LspMethods, WritesExactBytes) { EXPECT_EQ(serve(GetParam().input), GetParam().output); }

// Method names must match to the letter: "INITIALIZE" and "initialize " with a trailing blank are
// both unknown. A null id counts as no id, so an unknown method sent with one is ignored like a
// notification. The name is echoed in the error message with the same escapes as other text.
INSTANTIATE_TEST_SUITE_P(
    Requests, LspMethods,
    ::testing::Values(
        Exchange{"Initialize",
                 framed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
                 framed(R"({"id":1,"jsonrpc":"2.0","result":)"s + kCapabilities + "}")},
        Exchange{"InitializeWithoutId", framed(R"({"jsonrpc":"2.0","method":"initialize"})"), ""},
        Exchange{"HoverWithoutParams",
                 framed(R"({"jsonrpc":"2.0","id":9,"method":"textDocument/hover"})"),
                 hoverAnswer("9")},
        Exchange{"CompletionWithoutId",
                 framed(R"({"jsonrpc":"2.0","method":"textDocument/completion"})"), ""},
        Exchange{"Initialized", framed(R"({"jsonrpc":"2.0","method":"initialized","params":{}})"),
                 ""},
        Exchange{"Shutdown", framed(R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})"),
                 nullResult("2")},
        // A request for a method the server does not have is an error; a
        // notification of one is ignored.
        Exchange{"UnknownMethod",
                 framed(R"({"jsonrpc":"2.0","id":3,"method":"textDocument/definition"})"),
                 methodNotFound("3", R"("Method not found: textDocument/definition")")},
        Exchange{"UnknownMethodTextId",
                 framed(R"({"jsonrpc":"2.0","id":"a7","method":"textDocument/definition"})"),
                 methodNotFound(R"("a7")", R"("Method not found: textDocument/definition")")},
        Exchange{"UnknownMethodNullId",
                 framed(R"({"jsonrpc":"2.0","id":null,"method":"textDocument/definition"})"), ""},
        Exchange{"UnknownNotification",
                 framed(R"({"jsonrpc":"2.0","method":"textDocument/didSave","params":{}})"), ""},
        Exchange{"CancelRequest",
                 framed(R"({"jsonrpc":"2.0","method":"$/cancelRequest","params":{"id":1}})"), ""},
        Exchange{"DollarRequest", framed(R"({"jsonrpc":"2.0","id":4,"method":"$/x"})"),
                 methodNotFound("4", R"("Method not found: $/x")")},
        Exchange{
            "MethodNameEscaped",
            framed(R"({"jsonrpc":"2.0","id":5,"method":"a<b>&\"\u00e9\n\u2028"})"),
            methodNotFound("5",
                           "\"Method not found: a\\u003cb\\u003e\\u0026\\\"\u00e9\\n\\u2028\"")},
        Exchange{"InitializeInCapitals",
                 framed(R"({"jsonrpc":"2.0","id":1,"method":"INITIALIZE"})"),
                 methodNotFound("1", R"("Method not found: INITIALIZE")")},
        Exchange{"InitializeCapitalised",
                 framed(R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})"),
                 methodNotFound("1", R"("Method not found: Initialize")")},
        Exchange{"HoverCapitalised",
                 framed(R"({"jsonrpc":"2.0","id":1,"method":"textDocument/Hover"})"),
                 methodNotFound("1", R"("Method not found: textDocument/Hover")")},
        Exchange{"MethodWithBlank", framed(R"({"jsonrpc":"2.0","id":1,"method":"initialize "})"),
                 methodNotFound("1", R"("Method not found: initialize ")")},
        Exchange{"EmptyMethod", framed(R"({"jsonrpc":"2.0","id":1,"method":""})"),
                 methodNotFound("1", R"("Method not found: ")")}),
    CaseName);

// A session's end: what is written, and the status serving ends with.
struct Ending {
  // Like an Exchange, with the status that Start returns added. The status is needed because two
  // sessions can write the same bytes and still end differently.
  const char* name;
  std::string input;
  std::string output;
  // 0 for a normal end, 1 for an "exit" that no "shutdown" came before.
  int status;
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class LspLifecycle : public ::testing::TestWithParam<Ending> {};

// Drives Server directly because serve() drops the status. The output is compared as well, since
// it shows that nothing behind the "exit" was answered.
TEST_P(LspLifecycle, EndsWithStatus) {
  StringInput in(GetParam().input);
  StringOutput out;
  EXPECT_EQ(Server(in, out).Start(), GetParam().status);
  EXPECT_EQ(out.text, GetParam().output);
}

// The id is a text, "s", so that the answer to this message cannot be confused with those to the
// numbered requests in the same session.
const std::string kShutdown = framed(R"({"jsonrpc":"2.0","id":"s","method":"shutdown"})");
const std::string kShutdownAnswer = nullResult(R"("s")");
const std::string kExit = framed(R"({"jsonrpc":"2.0","method":"exit"})");

// The end of the input gives 0 with or without a shutdown; only "exit" looks at whether one came
// first. A shutdown without an id still changes the state: the request after it is refused with
// -32600, and the exit ends with 0. After a shutdown, notifications such as didOpen leave no
// diagnostics in the output.
INSTANTIATE_TEST_SUITE_P(
    Sessions, LspLifecycle,
    ::testing::Values(
        // The end of the input ends serving normally, whatever came before.
        Ending{"EndOfInput", framed(kHover1), kAnswer1, 0},
        Ending{"EndOfInputAfterShutdown", kShutdown, kShutdownAnswer, 0},
        // exit ends serving: nothing after it is read.
        Ending{"ShutdownThenExit", kShutdown + kExit + framed(kHover1), kShutdownAnswer, 0},
        Ending{"ExitWithoutShutdown", kExit + framed(kHover1), "", 1},
        Ending{"ExitWithIdIsNotAnswered",
               framed(R"({"jsonrpc":"2.0","id":9,"method":"exit"})") + framed(kHover1), "", 1},
        Ending{"ExitAfterARequest", framed(kHover1) + kExit, kAnswer1, 1},
        // After shutdown every request is refused, and every notification
        // but exit ignored.
        Ending{"RequestsAfterShutdown",
               kShutdown + framed(kHover2) +
                   framed(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{}})") +
                   framed(R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})") +
                   framed(R"({"jsonrpc":"2.0","id":5,"method":"textDocument/definition"})") + kExit,
               kShutdownAnswer + invalidRequest("2") + invalidRequest("3") + invalidRequest("4") +
                   invalidRequest("5"),
               0},
        Ending{"NotificationsAfterShutdown",
               kShutdown + framed(didOpen("drop")) + framed(didClose()) +
                   framed(R"({"jsonrpc":"2.0","method":"textDocument/didSave"})") +
                   framed(R"({"jsonrpc":"2.0","id":null,"method":"textDocument/hover"})") + kExit,
               kShutdownAnswer, 0},
        // A shutdown sent as a notification shuts down all the same, unanswered.
        Ending{"ShutdownWithoutId",
               framed(R"({"jsonrpc":"2.0","method":"shutdown"})") + framed(kHover1) + kExit,
               invalidRequest("1"), 0},
        // Only the method's name matters to exit, not its params.
        Ending{"ExitWithParams", kShutdown + framed(R"({"method":"exit","params":[1]})"),
               kShutdownAnswer, 0}),
    CaseName);

INSTANTIATE_TEST_SUITE_P(
    Diagnostics, LspMethods,
    ::testing::Values(
        Exchange{"CleanDocument", framed(didOpen(kGoodPolicy)), publish(kUriA, kNoErrors)},
        // A didOpen is a notification: an id on it brings no response.
        Exchange{"DidOpenWithId",
                 framed(R"({"jsonrpc":"2.0","id":5,"method":"textDocument/didOpen","params":)"
                        R"({"textDocument":{"uri":"u","text":"accept"}}})"),
                 publish(R"("u")", oneError(0, 0, R"("unexpected token 'accept' [KEYWORD]")"))},
        Exchange{"EmptyDocument", framed(didOpen("")), publish(kUriA, kNoErrors)},
        Exchange{"OnlyComments", framed(didOpen("// nothing\n  \t\r\n// here")),
                 publish(kUriA, kNoErrors)},
        Exchange{"ErrorAtLine3Col5", framed(didOpen("@listen 8080\n@type web\n    !x")),
                 publish(kUriA, oneError(2, 4, R"("unexpected token '!' []")"))},
        Exchange{"ExpectedThen",
                 framed(didOpen("listener A(conn) {\n  if conn.port == 22 drop\n}\n")),
                 publish(kUriA, oneError(1, 21, R"("expected value 'then', got 'drop'")"))},
        Exchange{
            "DirectiveWithoutValue", framed(didOpen("global a = 1\n  @listen")),
            publish(kUriA, oneError(1, 2, R"("expected value or identifier after directive")"))},
        Exchange{
            "MessageEscaped", framed(didOpen("<")),
            publish(kUriA, oneError(0, 0, R"("unexpected token '\u003c' [OPERATOR LOGICAL]")"))},
        // Columns count bytes: a tab is one, and so is each byte of "é".
        Exchange{"TabCountsOne", framed(didOpen("\t\tdrop")),
                 publish(kUriA, oneError(0, 2, R"("unexpected token 'drop' [KEYWORD]")"))},
        Exchange{"ColumnsInBytes", framed(didOpen("listener A(c) { if 'é' then é }")),
                 publish(kUriA, oneError(0, 29, "\"unexpected token in expression: \u00c3\""))},
        Exchange{"CarriageReturnCountsOne", framed(didOpen("\r\n\r!")),
                 publish(kUriA, oneError(1, 1, R"("unexpected token '!' []")"))},
        // Errors past the end of the document: one character after its last line.
        Exchange{"PastEndOneLine", framed(didOpen("listener A(conn) {")),
                 publish(kUriA, oneError(0, 18, R"("expected type P_BRACKET_CLOSE, got ''")"))},
        Exchange{"PastEndAfterLineFeed", framed(didOpen("listener A(conn) {\n")),
                 publish(kUriA, oneError(1, 0, R"("expected type P_BRACKET_CLOSE, got ''")"))},
        Exchange{"PastEndLastLineInBytes", framed(didOpen("@type x\nglobal g =\n// é")),
                 publish(kUriA, oneError(2, 5, R"("unexpected token in expression: ")"))},
        Exchange{"PastEndAfterCarriageReturn", framed(didOpen("listener A(c) {\r\n  x append")),
                 publish(kUriA, oneError(1, 10, R"("unexpected token in expression: ")"))},
        Exchange{"PastEndManyBlankLines", framed(didOpen("global\n\n\n")),
                 publish(kUriA, oneError(3, 0, R"("expected type IDENT, got ''")"))},
        Exchange{"UriEscaped", framed(didOpen("", "file:///a<b>&c\u2028.qel")),
                 publish(R"("file:///a\u003cb\u003e\u0026c\u2028.qel")", kNoErrors)}),
    CaseName);

// Shows where the text of a document comes from. A non-empty text in the document itself comes
// first, then the text of the first change; if neither is a usable string, the text is empty and
// an empty list is published. Params without a textDocument object bring no message at all, while
// a URI that is absent or not a string is published as an empty one.
INSTANTIATE_TEST_SUITE_P(
    DocumentText, LspMethods,
    ::testing::Values(
        Exchange{"DidChangeThroughContentChanges",
                 framed(didChange("listener A(c) {\n drop drop\n accept")),
                 publish(kUriA, oneError(2, 7, R"("expected type P_BRACKET_CLOSE, got ''")"))},
        Exchange{"DidChangeClean", framed(didChange(kGoodPolicy, "file:///b.qel")),
                 publish(R"("file:///b.qel")", kNoErrors)},
        Exchange{
            "OnlyFirstChangeRead",
            framed(R"({"method":"textDocument/didChange","params":{"textDocument":{"uri":"u"},)"
                   R"("contentChanges":[{"text":"accept"},{"text":"@x 1"}]}})"),
            publish(R"("u")", oneError(0, 0, R"("unexpected token 'accept' [KEYWORD]")"))},
        Exchange{
            "EmptyContentChanges",
            framed(
                R"({"method":"textDocument/didChange","params":{"textDocument":{"uri":"u","version":3},)"
                R"("contentChanges":[]}})"),
            publish(R"("u")", kNoErrors)},
        Exchange{
            "FirstChangeNotObject",
            framed(R"({"method":"textDocument/didChange","params":{"textDocument":{"uri":"u"},)"
                   R"("contentChanges":["accept",{"text":"accept"}]}})"),
            publish(R"("u")", kNoErrors)},
        Exchange{
            "ChangeTextNotText",
            framed(R"({"method":"textDocument/didChange","params":{"textDocument":{"uri":"u"},)"
                   R"("contentChanges":[{"text":["accept"]}]}})"),
            publish(R"("u")", kNoErrors)},
        Exchange{
            "ContentChangesNotArray",
            framed(R"({"method":"textDocument/didChange","params":{"textDocument":{"uri":"u"},)"
                   R"("contentChanges":{"text":"accept"}}})"),
            publish(R"("u")", kNoErrors)},
        // The document's own text, when not empty, wins over the changes.
        Exchange{
            "DocumentTextFirst",
            framed(
                R"({"method":"textDocument/didChange","params":{"textDocument":{"uri":"u","text":"drop"},)"
                R"("contentChanges":[{"text":"accept"}]}})"),
            publish(R"("u")", oneError(0, 0, R"("unexpected token 'drop' [KEYWORD]")"))},
        Exchange{
            "EmptyDocumentTextFallsBack",
            framed(
                R"({"method":"textDocument/didOpen","params":{"textDocument":{"uri":"u","text":""},)"
                R"("contentChanges":[{"text":"accept"}]}})"),
            publish(R"("u")", oneError(0, 0, R"("unexpected token 'accept' [KEYWORD]")"))},
        Exchange{
            "DocumentTextNotText",
            framed(
                R"({"method":"textDocument/didOpen","params":{"textDocument":{"uri":"u","text":7}}})"),
            publish(R"("u")", kNoErrors)},
        Exchange{
            "NoUri",
            framed(
                R"({"method":"textDocument/didOpen","params":{"textDocument":{"text":"drop"}}})"),
            publish(R"("")", oneError(0, 0, R"("unexpected token 'drop' [KEYWORD]")"))},
        Exchange{
            "UriNotText",
            framed(
                R"({"method":"textDocument/didOpen","params":{"textDocument":{"uri":1,"text":"drop"}}})"),
            publish(R"("")", oneError(0, 0, R"("unexpected token 'drop' [KEYWORD]")"))},
        Exchange{"NoParams", framed(R"({"method":"textDocument/didOpen"})"), ""},
        Exchange{"ParamsNull", framed(R"({"method":"textDocument/didOpen","params":null})"), ""},
        Exchange{"ParamsArray",
                 framed(R"({"method":"textDocument/didChange","params":[{"textDocument":{}}]})"),
                 ""},
        Exchange{
            "NoTextDocument",
            framed(
                R"({"method":"textDocument/didChange","params":{"contentChanges":[{"text":"drop"}]}})"),
            ""},
        Exchange{
            "TextDocumentNotObject",
            framed(
                R"({"method":"textDocument/didOpen","params":{"textDocument":"file:///a.qel"}})"),
            ""},
        // A closed document's diagnostics are cleared, open or not.
        Exchange{"DidClose", framed(didOpen("drop")) + framed(didClose()),
                 publish(kUriA, oneError(0, 0, R"("unexpected token 'drop' [KEYWORD]")")) +
                     publish(kUriA, kNoErrors)},
        Exchange{"DidCloseOfADocumentNotOpen", framed(didClose("file:///b<.qel")),
                 publish(R"("file:///b\u003c.qel")", kNoErrors)},
        Exchange{
            "DidCloseUriNotText",
            framed(R"({"method":"textDocument/didClose","params":{"textDocument":{"uri":1}}})"),
            publish(R"("")", kNoErrors)},
        Exchange{"DidCloseWithoutTextDocument",
                 framed(R"({"method":"textDocument/didClose","params":{"uri":"file:///a.qel"}})"),
                 ""},
        Exchange{
            "DidSaveIgnored",
            framed(
                R"({"method":"textDocument/didSave","params":{"textDocument":{"uri":"u","text":"drop"}}})"),
            ""}),
    CaseName);

// A whole editor session in one stream: every answer, in order.
TEST(LspSession, AnswersEveryMessageInOrder) {
  // One stream from "initialize" to "exit". The change removes the "then", so the second list of
  // diagnostics has to differ from the first, and the completion and hover requests stand between
  // the two to show that answers and notifications keep the order of the messages.
  const std::string input =
      framed(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"processId":null,"rootUri":null,"capabilities":{}}})") +
      framed(R"({"jsonrpc":"2.0","method":"initialized","params":{}})") +
      framed(didOpen("@listen 8080\n@type \"edge\"\n\nlistener Gate(conn) {\n"
                     "  if conn.port == 22 then drop else accept end\n}\n",
                     "file:///work/edge.qel")) +
      framed(
          R"({"jsonrpc":"2.0","id":2,"method":"textDocument/completion","params":{"textDocument":)"
          R"({"uri":"file:///work/edge.qel"},"position":{"line":4,"character":10}}})") +
      framed(R"({"jsonrpc":"2.0","id":3,"method":"textDocument/hover","params":{"textDocument":)"
             R"({"uri":"file:///work/edge.qel"},"position":{"line":4,"character":6}}})") +
      framed(didChange("listener Gate(conn) {\n  if conn.port == 22 drop\n}\n",
                       "file:///work/edge.qel")) +
      framed(R"({"jsonrpc":"2.0","id":4,"method":"shutdown"})") +
      framed(R"({"jsonrpc":"2.0","method":"exit"})");
  // Opened in binary mode so the carriage returns of the headers reach the comparison unchanged.
  // The file holds the output with its framing, so a change to the session above has to be matched
  // there.
  std::ifstream golden(QEL_SOURCE_DIR "/tests/golden/lsp_session.out", std::ios::binary);
  // Stops the test when the file cannot be opened. Otherwise an empty expectation would give a
  // long and misleading difference.
  ASSERT_TRUE(golden) << "tests/golden/lsp_session.out missing";
  const std::string expected{std::istreambuf_iterator<char>(golden),
                             std::istreambuf_iterator<char>()};
  EXPECT_EQ(serve(input), expected);
}

// ---------------------------------------------------------------------------
// The checker's findings, published for a client that asks for them.

// The bodies of the messages in `out`, which the server wrote.
std::vector<Json> bodies(std::string_view out) {
  // Collects the messages in the order written, which lets the tests index them: with an
  // "initialize" first, its answer is at 0 and the diagnostics of the document opened after it at
  // 1.
  std::vector<Json> messages;
  constexpr std::string_view kHeader = "Content-Length: ";
  while (out.starts_with(kHeader)) {
    // The first empty line from the start of the remaining output, which ends this message's
    // header. The body cannot be found by mistake, because it lies behind that line.
    const std::size_t blank = out.find("\r\n\r\n");
    // stoul reads digits and stops at the carriage return. For "Content-Length: 38" followed by
    // the line end it gives 38, the number of bytes to take after the empty line.
    const std::size_t length = std::stoul(std::string(out.substr(kHeader.size())));
    messages.push_back(Json::parse(out.substr(blank + 4, length)));
    // Moves to the byte after this body. If a length were wrong, the rest would not start with a
    // header; the loop would then stop and the check below would report what is left.
    out.remove_prefix(blank + 4 + length);
  }
  EXPECT_EQ(out, "") << "not framed";
  return messages;
}

// "LINE:CHAR-LINE:CHAR SEVERITY CODE" of each diagnostic of a publishDiagnostics,
// after checking that each has exactly the members of a finding's diagnostic,
// with the checker's message for `text`.
std::vector<std::string> briefFindings(const Json& publish, std::string_view text) {
  // This and the next checks do not stop the function, so a malformed message yields several
  // failures along with the brief list, which helps to see what was published.
  EXPECT_EQ(publish["method"], "textDocument/publishDiagnostics");
  const Json& diagnostics = publish["params"]["diagnostics"];
  // Runs the checker directly on the same text, as the source for the messages. The test tables
  // can then name just the place, the severity and the code of a finding, without repeating its
  // wording.
  const checker::Report report = checker::Check(text);
  EXPECT_EQ(diagnostics.size(), report.findings.size());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    const Json& d = diagnostics[i];
    std::set<std::string> members;
    for (const auto& [key, value] : d.items()) members.insert(key);
    // Compares the whole set of member names, so an extra member fails as well as an absent one.
    EXPECT_EQ(members, (std::set<std::string>{"code", "message", "range", "severity", "source"}));
    EXPECT_EQ(d["source"], "qel");
    // The sizes were compared without stopping, so there may be more diagnostics than findings;
    // this keeps the index inside the report.
    if (i < report.findings.size()) {
      EXPECT_EQ(d["message"], report.findings[i].message);
    }
    const Json& r = d["range"];
    // Builds entries such as "2:5-2:20 1 number-vs-text": start, end, severity, code. Lines and
    // characters stay in the protocol's form, counted from zero.
    out.push_back(r["start"]["line"].dump() + ":" + r["start"]["character"].dump() + "-" +
                  r["end"]["line"].dump() + ":" + r["end"]["character"].dump() + " " +
                  d["severity"].dump() + " " + d["code"].get<std::string>());
  }
  return out;
}

std::string initialize(std::string_view paramsJson) {
  // The id is fixed at 1, which is why kInitialized and initializedAnswer also carry 1. The params
  // are JSON text and may be null.
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + std::string(paramsJson) +
         "}";
}

// The s suffix makes the first piece a std::string; without it the line would add two character
// pointers, which does not compile.
const std::string kInitialized =
    framed(R"({"id":1,"jsonrpc":"2.0","result":)"s + kCapabilities + "}");
// The least a client can send to get the checker's findings: an empty publishDiagnostics object.
// It also settles the columns, since a textDocument object is present and no encodings are
// offered: they count UTF-16 code units.
const char kDeclaresDiagnostics[] =
    R"({"capabilities":{"textDocument":{"publishDiagnostics":{}}}})";

// The units a session's columns count: bytes, as for a client that
// negotiated nothing; bytes that the client asked for (and is told so); or
// UTF-16 code units.
enum class Columns { Bytes, Utf8, Utf16 };

// What "initialize" answers a session whose columns are `columns`.
std::string initializedAnswer(Columns columns) {
  // Columns in UTF-16 get the same answer as those of a client that negotiated nothing. UTF-16 is
  // the protocol's default, so only the choice of utf-8 is announced, as a positionEncoding
  // member.
  if (columns != Columns::Utf8) return kInitialized;
  return framed(
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"completionProvider":{"triggerCharacters":["."]},)"
      R"("hoverProvider":true,"positionEncoding":"utf-8","textDocumentSync":1}}})");
}

// How a session begins: the params of its "initialize" (nothing: no
// initialize at all), whether they ask for the checker's findings, and the
// columns they settle.
struct Opening {
  // Used by two suites: one looks at whether findings are published, the other at the columns
  // alone, where the checks member is false throughout.
  const char* name;
  std::optional<std::string> params;
  bool checks;
  Columns columns;
};

// A boolean "checks" in initializationOptions decides, even against the declared capability; a
// value of another type is ignored and the capability decides. The columns follow another rule:
// with a textDocument object they are UTF-16, or utf-8 when that is offered, and without one they
// stay bytes.
const Opening kOpenings[] = {
    {"NoInitialize", std::nullopt, false, Columns::Bytes},
    {"NullParams", "null", false, Columns::Bytes},
    {"EmptyCapabilities", R"({"processId":null,"rootUri":null,"capabilities":{}})", false,
     Columns::Bytes},
    {"OtherTextDocumentCapabilities",
     R"({"capabilities":{"textDocument":{"hover":{},"completion":{}}}})", false, Columns::Utf16},
    {"PublishDiagnosticsNotAnObject",
     R"({"capabilities":{"textDocument":{"publishDiagnostics":true}}})", false, Columns::Utf16},
    {"ChecksFalseOverCapability",
     R"({"capabilities":{"textDocument":{"publishDiagnostics":{}}},"initializationOptions":{"checks":false}})",
     false, Columns::Utf16},
    {"ChecksNotABoolean", R"({"capabilities":{},"initializationOptions":{"checks":"true"}})", false,
     Columns::Bytes},
    {"DeclaresPublishDiagnostics", kDeclaresDiagnostics, true, Columns::Utf16},
    {"DeclaresPublishDiagnosticsInDetail",
     R"({"capabilities":{"textDocument":{"publishDiagnostics":{"relatedInformation":true,)"
     R"("tagSupport":{"valueSet":[1,2]},"versionSupport":false}}}})",
     true, Columns::Utf16},
    {"ChecksTrue", R"({"capabilities":{},"initializationOptions":{"checks":true}})", true,
     Columns::Bytes},
    {"ChecksTrueAlone", R"({"initializationOptions":{"checks":true}})", true, Columns::Bytes},
    {"ChecksNotABooleanWithCapability",
     R"({"capabilities":{"textDocument":{"publishDiagnostics":{}}},"initializationOptions":{"checks":1}})",
     true, Columns::Utf16},
    {"DeclaresPublishDiagnosticsAndUtf8",
     R"({"capabilities":{"general":{"positionEncodings":["utf-16","utf-8"]},)"
     R"("textDocument":{"publishDiagnostics":{}}}})",
     true, Columns::Utf8},
};

// The expectations for one document under every kind of opening. The UTF-16 members are filled in
// where the columns differ from the byte columns; otherwise the test falls back on the plain ones.
struct CheckedDocument {
  const char* name;
  std::string text;
  // A whole JSON list as text, so it can be compared byte for byte. It is also the base for a
  // session with checks when the document does not parse.
  std::string today;  // the diagnostics list without checks, exactly
  // With checks, "LINE:CHAR-LINE:CHAR SEVERITY CODE" of each diagnostic; nothing
  // when the list is exactly `today` (a parse error).
  std::optional<std::vector<std::string>> findings;
  // The same two in UTF-16 code units, where they differ.
  std::optional<std::string> todayUtf16 = std::nullopt;
  // Absent means "the same as in bytes", not "no findings". A document that draws none has an
  // empty list in findings.
  std::optional<std::vector<std::string>> findingsUtf16 = std::nullopt;
  // A parse error with checks: said in words, as `qel check` says it (in
  // UTF-16 code units, where they differ).
  std::optional<std::string> inWords = std::nullopt;
  // Needed when the document has both a parse error and non-ASCII text on the error's line, as in
  // ParseErrorPastTheEnd, where the columns are 10 in bytes and 9 in code units.
  std::optional<std::string> inWordsUtf16 = std::nullopt;
};

const char kWarningAndError[] =
    "@listen 8080\nlistener Gate(conn) {\n  if conn.port == 22 then drop end\n"
    "  x = conn.port - 1\n}\n";

// Columns worked out by hand: in ColumnsInBytes, "  x = " is 6, the quoted "é" 4 bytes, then a
// blank and "if " bring conn to 14, or to 13 in UTF-16. With the emoji the quoted text takes 6
// bytes but 4 code units, hence 16 against 14. The last three documents do not parse, so they have
// no findings but a message in words.
const CheckedDocument kCheckedDocuments[] = {
    {"WarningAndError",
     kWarningAndError,
     kNoErrors,
     {{"2:5-2:20 1 number-vs-text", "3:16-3:17 1 unsupported-operator"}}},
    // Characters count bytes, as in a parse error's position, or UTF-16 code units.
    {"ColumnsInBytes",
     "// \u00e9\nlistener A(conn) {\n  x = '\u00e9' if conn.IP == x then drop end\n}\n",
     kNoErrors,
     {{"2:14-2:21 1 unknown-field"}},
     std::nullopt,
     {{"2:13-2:20 1 unknown-field"}}},
    {"ColumnsPastTheBasicPlane",
     "listener A(conn) {\n  x = '\U0001F600' if conn.IP == x then drop end\n}\n",
     kNoErrors,
     {{"1:16-1:23 1 unknown-field"}},
     std::nullopt,
     {{"1:14-1:21 1 unknown-field"}}},
    {"RangeOverTwoLines",
     "listener A(conn) {\n  a = 1 b = 2\n  if a == 1 and\n     b == 2 then drop end\n}\n",
     kNoErrors,
     {{"2:5-3:11 1 comparison-grouping"}}},
    {"NothingFound", "listener A(conn) { if conn.port >= 22 then drop end }", kNoErrors, {{}}},
    // Rules that can never be what was meant are errors, as `qel check` says.
    {"CertainMistakes",
     "global s = new list()\nlistener A(conn) {\n  if conn.port > 1 == false then accept\n"
     "  drop\n}\n",
     kNoErrors,
     {{"0:11-0:21 1 unknown-type", "2:5-2:27 1 truth-vs-text", "3:2-3:6 1 accept-and-drop"}}},
    // A message that quotes text the wire escapes.
    {"MessageToEscape",
     "listener A(conn) { if conn.ip == '<\"\u00e9>' then drop end }",
     kNoErrors,
     {{"0:22-0:40 1 address-form"}},
     std::nullopt,
     {{"0:22-0:39 1 address-form"}}},
    // A document that does not parse: its parse error alone, where it is
    // without checks, said in words with them.
    {"ParseError", "listener A(conn) {\n  if conn.port == 22 drop\n}\n",
     oneError(1, 21, R"("expected value 'then', got 'drop'")"), std::nullopt, std::nullopt,
     std::nullopt, oneError(1, 21, R"("expected `then` after the condition, found `drop`")")},
    {"ParseErrorPastTheEnd", "listener A(conn) {\n  x = '\u00e9'",
     oneError(1, 10, R"("expected type P_BRACKET_CLOSE, got ''")"), std::nullopt,
     oneError(1, 9, R"("expected type P_BRACKET_CLOSE, got ''")"), std::nullopt,
     oneError(1, 10, R"("expected `}` to close the listener, found the end of the script")"),
     oneError(1, 9, R"("expected `}` to close the listener, found the end of the script")")},
    {"ParseErrorOfAControlByte", "\x1b", oneError(0, 0, R"("unexpected token '\u001b' []")"),
     std::nullopt, std::nullopt, std::nullopt,
     oneError(0, 0, R"("expected a directive, `global` or `listener`, found `\\x1b`")")},
};

// For the combined suites GoogleTest prints a tuple, and uses this overload and the next for its
// two parts.
void PrintTo(const Opening& c, std::ostream* os) { *os << c.name; }
void PrintTo(const CheckedDocument& c, std::ostream* os) { *os << c.name; }

// The parameter is a pair of an opening and a document. The two tables are crossed, so a new entry
// in either is tested with all entries of the other.
class LspChecks : public ::testing::TestWithParam<std::tuple<Opening, CheckedDocument>> {};

// Without checks, the output is byte for byte what it was before the checker
// was published; with them, a parse error is in words, as `qel check` says it.
TEST_P(LspChecks, PublishWhatTheClientAskedFor) {
  // Three expectations are possible: the list of a session without checks, the parse error in
  // words, or the checker's findings.
  const auto& [opening, doc] = GetParam();
  std::string input, answer;
  // Without params no "initialize" is sent at all, and the expected answer stays empty. The server
  // is then expected to serve the document with its defaults.
  if (opening.params) {
    input = framed(initialize(*opening.params));
    answer = initializedAnswer(opening.columns);
  }
  const bool utf16 = opening.columns == Columns::Utf16;
  // A UTF-16 session takes the UTF-16 expectation if the document has one. Bytes and utf-8 share
  // the other, since both count bytes and differ only in what "initialize" answers.
  const std::string& today = utf16 && doc.todayUtf16 ? *doc.todayUtf16 : doc.today;
  const auto& findings = utf16 && doc.findingsUtf16 ? doc.findingsUtf16 : doc.findings;
  const std::string out = serve(input + framed(didOpen(doc.text)));
  // Either the session did not ask for findings, or the document does not parse. Both have an
  // exact expected text, so the whole output is compared.
  if (!opening.checks || !findings) {
    const auto& inWords = utf16 && doc.inWordsUtf16 ? doc.inWordsUtf16 : doc.inWords;
    // The message in words belongs to sessions with checks. The same document in a session without
    // them still gets the terse message of the parser.
    EXPECT_EQ(out, answer + publish(kUriA, opening.checks && inWords ? *inWords : today));
    return;
  }
  // Stops here if the answer to "initialize" is not what comes first: the next line cuts off that
  // many bytes and would otherwise parse from the middle of a message.
  ASSERT_TRUE(out.starts_with(answer)) << out;
  const std::vector<Json> published = bodies(std::string_view(out).substr(answer.size()));
  ASSERT_EQ(published.size(), 1u) << out;
  EXPECT_EQ(published[0]["params"]["uri"], "file:///a.qel");
  EXPECT_EQ(briefFindings(published[0], doc.text), *findings);
  // Written directly, the diagnostics are still in the wire's one form.
  const std::size_t body = out.find("\r\n\r\n", answer.size());
  // The search above starts behind the answer to "initialize", so it finds the header end of the
  // published message and not of the answer.
  ASSERT_NE(body, std::string::npos);
  // Encodes the parsed message again and compares the bytes. Equality means that the published
  // text already had the member order and the escapes that EncodeJson gives.
  EXPECT_EQ(out.substr(body + 4), EncodeJson(published[0]));
}

// Crosses the openings with the documents, so both kinds of columns and both settings of the
// checks are tried on each text.
INSTANTIATE_TEST_SUITE_P(Sessions, LspChecks,
                         ::testing::Combine(::testing::ValuesIn(kOpenings),
                                            ::testing::ValuesIn(kCheckedDocuments)),
                         [](const auto& info) {
                           // Joins the two names with an underscore, which keeps the test names
                           // unique as long as the names within each table are. CaseName cannot be
                           // used here, since the parameter is a tuple.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Columns in the units the client and the server settled on.

const Opening kEncodingOpenings[] = {
    {"NoInitialize", std::nullopt, false, Columns::Bytes},
    {"EmptyCapabilities", R"({"capabilities":{}})", false, Columns::Bytes},
    // Without text-document capabilities, nothing is negotiated.
    {"Utf8OfferedWithoutTextDocument",
     R"({"capabilities":{"general":{"positionEncodings":["utf-8"]}}})", false, Columns::Bytes},
    {"TextDocumentNotAnObject",
     R"({"capabilities":{"general":{"positionEncodings":["utf-8"]},"textDocument":true}})", false,
     Columns::Bytes},
    {"TextDocumentWithoutEncodings", R"({"capabilities":{"textDocument":{}}})", false,
     Columns::Utf16},
    {"Utf8Offered",
     R"({"capabilities":{"general":{"positionEncodings":["utf-8"]},"textDocument":{}}})", false,
     Columns::Utf8},
    {"Utf8OfferedAfterOthers",
     R"({"capabilities":{"general":{"positionEncodings":["utf-32","utf-16","utf-8"]},)"
     R"("textDocument":{}}})",
     false, Columns::Utf8},
    {"Utf8NotOffered",
     R"({"capabilities":{"general":{"positionEncodings":["utf-32","utf-16"]},"textDocument":{}}})",
     false, Columns::Utf16},
    {"EncodingNamesAreExact",
     R"({"capabilities":{"general":{"positionEncodings":["UTF-8","utf8"]},"textDocument":{}}})",
     false, Columns::Utf16},
    {"EncodingsNotAList",
     R"({"capabilities":{"general":{"positionEncodings":"utf-8"},"textDocument":{}}})", false,
     Columns::Utf16},
};

// A document whose first parse error comes after non-ASCII text.
struct EncodedDocument {
  // Gives the error's column in both units, so one document serves every opening; the test picks
  // the number that fits the session.
  const char* name;
  std::string text;
  int line;
  int bytes;  // the error's character in bytes
  int utf16;  // and in UTF-16 code units
  const char* messageJson;
};

// In CommentBeforeTheEnd the last line is 3 + 2 + 1 + 4 = 10 bytes, or 3 + 1 + 1 + 2 = 7 code
// units. In TextBeforeTheError the quoted text takes 9 bytes against 5 units, which moves the "!"
// from 23 to 19. CommentOnTheLineBefore has 4 in both, as characters on another line do not count.
const EncodedDocument kEncodedDocuments[] = {
    // Past the end, on a comment's line: "é" is one code unit, "😀" two.
    {"CommentBeforeTheEnd", "global g =\n// \u00e9 \U0001F600", 1, 10, 7,
     R"("unexpected token in expression: ")"},
    // Non-ASCII on an earlier line shifts nothing.
    {"CommentOnTheLineBefore", "// \u00fcn\u00efc\u00f6d\u00e9 \U0001F600\n    !x", 1, 4, 4,
     R"("unexpected token '!' []")"},
    {"TextBeforeTheError", "listener A(c) {\n  x = '\u20ac\U0001D11E' accept !\n}", 1, 23, 19,
     R"("unexpected token in expression: !")"},
    // The error is at a character past U+FFFF: it starts after "é".
    {"ErrorAtACharacterPastTheBasicPlane", "global g = '\u00e9' \U0001F600", 0, 16, 15,
     "\"unexpected token '\u00f0' []\""},
};

void PrintTo(const EncodedDocument& c, std::ostream* os) { *os << c.name; }

class LspPositionEncoding : public ::testing::TestWithParam<std::tuple<Opening, EncodedDocument>> {
};

// Opens and then changes the document to the same text, so both messages must place the error in
// the same column. The crossed table runs this for each way of settling the units.
TEST_P(LspPositionEncoding, ColumnsInTheSettledUnits) {
  const auto& [opening, doc] = GetParam();
  std::string input, answer;
  if (opening.params) {
    input = framed(initialize(*opening.params));
    answer = initializedAnswer(opening.columns);
  }
  // Utf8 and Bytes share the byte column: they differ in whether the client is told, not in how
  // columns are counted.
  const int character = opening.columns == Columns::Utf16 ? doc.utf16 : doc.bytes;
  EXPECT_EQ(serve(input + framed(didOpen(doc.text)) + framed(didChange(doc.text))),
            answer + publish(kUriA, oneError(doc.line, character, doc.messageJson)) +
                publish(kUriA, oneError(doc.line, character, doc.messageJson)));
}

// As for the checks, each opening is combined with each document, and the two names are joined
// because the parameter is a tuple.
INSTANTIATE_TEST_SUITE_P(Sessions, LspPositionEncoding,
                         ::testing::Combine(::testing::ValuesIn(kEncodingOpenings),
                                            ::testing::ValuesIn(kEncodedDocuments)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// Like checks, the columns are the last "initialize"'s.
TEST(LspPositionEncodingSetting, FollowsTheLastInitialize) {
  // Picks TextBeforeTheError by its index, so the order of the table matters here. Its columns, 23
  // in bytes and 19 in UTF-16, differ, and without a difference the switch could not be seen.
  const EncodedDocument& doc = kEncodedDocuments[2];
  const std::string error16 = oneError(doc.line, doc.utf16, doc.messageJson);
  const std::string error8 = oneError(doc.line, doc.bytes, doc.messageJson);
  // The first "initialize" has a textDocument object and settles on UTF-16; the second has none
  // and goes back to bytes. The same document is opened after each, so only the setting can
  // explain the different columns.
  EXPECT_EQ(serve(framed(initialize(R"({"capabilities":{"textDocument":{}}})")) +
                  framed(didOpen(doc.text)) + framed(initialize(R"({"capabilities":{}})")) +
                  framed(didOpen(doc.text))),
            kInitialized + publish(kUriA, error16) + kInitialized + publish(kUriA, error8));
}

// Counting a line's characters, and back: a line and a byte column at the
// start of a character, and that column in UTF-16 code units.
struct CountedColumn {
  // The byte offset must lie at the start of a character or at the end of the line, because the
  // test converts the UTF-16 column back and expects exactly this offset.
  const char* name;
  std::string line;
  std::size_t bytes;
  std::int64_t utf16;
};

void PrintTo(const CountedColumn& c, std::ostream* os) { *os << c.name; }

class LspColumns : public ::testing::TestWithParam<CountedColumn> {};

// Checks four conversions for one place: from bytes to a column and back, in both encodings. In
// UTF-8 the column is the byte count itself, so the last two checks hold the server to leaving it
// unchanged.
TEST_P(LspColumns, CountBothWays) {
  const CountedColumn& c = GetParam();
  // Characters counts a piece of text, so it is given the part of the line before the place, while
  // ByteColumn is given the whole line.
  const std::string_view piece = std::string_view(c.line).substr(0, c.bytes);
  EXPECT_EQ(Characters(piece, PositionEncoding::Utf16), c.utf16);
  EXPECT_EQ(ByteColumn(c.line, c.utf16, PositionEncoding::Utf16), c.bytes);
  EXPECT_EQ(Characters(piece, PositionEncoding::Utf8), static_cast<std::int64_t>(c.bytes));
  EXPECT_EQ(ByteColumn(c.line, static_cast<std::int64_t>(c.bytes), PositionEncoding::Utf8),
            c.bytes);
}

// A character past U+FFFF takes 4 bytes and counts two units. Malformed bytes count one each, so
// they do not swallow what follows: in InvalidThenValid two stray bytes count 2 and the emoji 2,
// giving 4 for 6 bytes. A reader that took E2 82 as one unit would be off by one from there on.
INSTANTIATE_TEST_SUITE_P(
    Characters, LspColumns,
    ::testing::Values(CountedColumn{"Start", "abc", 0, 0}, CountedColumn{"Ascii", "abc", 2, 2},
                      CountedColumn{"TabCountsOne", "\t\tx", 2, 2},
                      CountedColumn{"TwoBytes", "\u00e9x", 2, 1},
                      CountedColumn{"ThreeBytes", "\u20acx", 3, 1},
                      CountedColumn{"FourBytesAreTwoUnits", "\U0001F600x", 4, 2},
                      CountedColumn{"EndOfLine", "\u00e9\U0001F600", 6, 3},
                      // Each byte that is not part of well-formed UTF-8 counts as one (U+FFFD).
                      CountedColumn{"InvalidBytes", "\xff\xfex", 2, 2},
                      CountedColumn{"LoneContinuation", "\x80\u00e9x", 3, 2},
                      CountedColumn{"SequenceCutShort", "\xe2\x82x", 2, 2},
                      CountedColumn{"SequenceCutByTheEnd", "a\xf0\x9f\x98", 4, 4},
                      CountedColumn{"Overlong", "\xc0\xafx", 2, 2},
                      CountedColumn{"EncodedSurrogate", "\xed\xa0\x80x", 3, 3},
                      CountedColumn{"PastTheLastCodePoint", "\xf4\x90\x80\x80x", 4, 4},
                      CountedColumn{"InvalidThenValid", "\xe2\x82\U0001F600x", 6, 4}),
    CaseName);

// Incoming characters that fall off a character boundary or off the line.
struct IncomingColumn {
  // Kept apart from CountedColumn because the conversion cannot be reversed here: several incoming
  // characters lead to the same byte.
  const char* name;
  std::string line;
  std::int64_t character;
  PositionEncoding encoding;
  std::size_t bytes;
};

void PrintTo(const IncomingColumn& c, std::ostream* os) { *os << c.name; }

class LspIncomingColumns : public ::testing::TestWithParam<IncomingColumn> {};

// Tests one direction, from the client's number to a byte offset. The result has to stay within
// the line whatever number the client sends.
TEST_P(LspIncomingColumns, ClampToTheLine) {
  const IncomingColumn& c = GetParam();
  EXPECT_EQ(ByteColumn(c.line, c.character, c.encoding), c.bytes);
}

// In "a😀b" the units are a at 0, the emoji at 1 and 2, and b at 3. Character 2 falls inside the
// pair and goes back to byte 1, while 3 gives byte 5. "é😀" has three units, so 4 is past the end
// and gives the line's 6 bytes. Negative numbers give 0.
INSTANTIATE_TEST_SUITE_P(
    Clamped, LspIncomingColumns,
    ::testing::Values(
        IncomingColumn{"PastTheEnd", "\u00e9\U0001F600", 4, PositionEncoding::Utf16, 6},
        IncomingColumn{"FarPastTheEnd", "ab", 1'000'000'000'000, PositionEncoding::Utf16, 2},
        IncomingColumn{"PastTheEndInBytes", "ab", 3, PositionEncoding::Utf8, 2},
        IncomingColumn{"Negative", "abc", -1, PositionEncoding::Utf16, 0},
        IncomingColumn{"NegativeInBytes", "abc", -5, PositionEncoding::Utf8, 0},
        IncomingColumn{"EmptyLine", "", 3, PositionEncoding::Utf16, 0},
        // Between the halves of a surrogate pair: the character's start.
        IncomingColumn{"InsideAPair", "a\U0001F600b", 2, PositionEncoding::Utf16, 1},
        IncomingColumn{"AfterAPair", "a\U0001F600b", 3, PositionEncoding::Utf16, 5},
        // Bytes are taken as given, even inside a character.
        IncomingColumn{"InsideACharacterInBytes", "\u00e9", 1, PositionEncoding::Utf8, 1}),
    CaseName);

// The counter of many positions agrees with counting each piece, across the
// places it keeps (every kilobyte, which a character may straddle).
TEST(LspColumnCounter, AgreesWithCountingEachPiece) {
  // Characters of one to four bytes, a byte that cannot occur in UTF-8 and a sequence cut short.
  // The letter is listed several times so that plain text is more frequent than the rest.
  const std::string pieces[] = {"a",      "a",          "a",    "\u00e9",
                                "\u20ac", "\U0001F600", "\xff", "\xe2\x82"};
  // A constant seed, and the generator's sequence is laid down by the standard, so the same text
  // is built on each run and a failure can be repeated.
  std::mt19937 rng(11);
  for (const int lineChance : {0, 300}) {  // one long line; lines of a few hundred bytes
    std::string text;
    while (text.size() < 10'000) {
      // The test of lineChance comes first, which also prevents a remainder by zero in the round
      // without line feeds. With 300, about one piece in 300 is a line feed.
      text += lineChance && rng() % lineChance == 0 ? "\n" : pieces[rng() % std::size(pieces)];
    }
    // The text has at least 10,000 bytes, so these four exist. The emoji fills bytes 4094 to 4097
    // and so lies across offset 4096. The replacement may cut a neighbouring character apart; the
    // bytes left over count one each, in the counter as in the reference.
    text.replace(4094, 4, "\U0001F600");  // straddling the second place kept
    ColumnCounter counter(text, PositionEncoding::Utf16);
    ColumnCounter bytes(text, PositionEncoding::Utf8);
    std::size_t lineStart = 0;
    // Visits every byte offset and the end of the text, including offsets inside a character,
    // where the piece ends in a cut sequence. The counter has to agree there too.
    for (std::size_t offset = 0; offset <= text.size(); ++offset) {
      const std::string_view piece = std::string_view(text).substr(lineStart, offset - lineStart);
      // The reference counts the piece from the line's start each time. That is slow but simple,
      // and it does not use the places that the counter keeps.
      ASSERT_EQ(counter.Between(lineStart, offset), Characters(piece, PositionEncoding::Utf16))
          << "line from " << lineStart << " to " << offset;
      // In UTF-8 a column is a number of bytes, so the expected value is the size of the piece,
      // whatever the bytes are.
      ASSERT_EQ(bytes.Between(lineStart, offset), static_cast<std::int64_t>(piece.size()));
      // Moves on after the checks, because the offset of a line feed still belongs to the line it
      // ends. The next line starts one byte later.
      if (offset < text.size() && text[offset] == '\n') lineStart = offset + 1;
    }
  }
}

// Positions of offsets, found in order, out of order and far apart, agree
// with counting from the start of the text; and OffsetAt takes each back.
TEST(LspPlaceFinder, AgreesWithCountingFromTheStart) {
  // Has single and double line feeds among its pieces, so the text holds many short lines and also
  // empty ones, where the start and the end of a line fall together.
  const std::string pieces[] = {"a", "a", "\n", "\u00e9", "\U0001F600", "\n\n", "\xff"};
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < 20'000) text += pieces[rng() % std::size(pieces)];
  for (const PositionEncoding encoding : {PositionEncoding::Utf8, PositionEncoding::Utf16}) {
    // Every offset that starts a character, once in order, then shuffled.
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at <= text.size(); ++at) {
      // Continuation bytes have the form 10xxxxxx, so masking with C0 gives 80 for them. Of the
      // two bytes of "é", C3 gives C0 and is kept, while A9 gives 80 and is passed over. The end
      // of the text is added as a place of its own.
      if (at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
        offsets.push_back(at);
      }
    }
    std::vector<std::size_t> shuffled = offsets;
    // The shuffled order makes the finder jump back and forth, where the ordered pass moves
    // steadily ahead. Both passes ask for the same offsets.
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto* order : {&offsets, &shuffled}) {
      // A new finder for each order, so the shuffled pass cannot profit from anything the ordered
      // pass may have left behind.
      PlaceFinder places(text, encoding);
      for (const std::size_t offset : *order) {
        const std::string_view before = std::string_view(text).substr(0, offset);
        // The start of the offset's line is one past the last line feed before it, or 0 on the
        // first line. The line number is the count of those line feeds.
        const std::size_t lineStart =
            before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
        const Place place = places.At(offset);
        ASSERT_EQ(place.line, std::count(before.begin(), before.end(), '\n')) << offset;
        ASSERT_EQ(place.character, Characters(before.substr(lineStart), encoding)) << offset;
        // The way back is tried on a sample, the offsets divisible by 97 in the ordered pass,
        // which keeps the test quick on a text of 20,000 bytes.
        if (order == &offsets && offset % 97 == 0) {
          ASSERT_EQ(OffsetAt(text, place.line, place.character, encoding), offset);
        }
      }
      // An offset past the end is accepted and gives the line of the end of the text.
      EXPECT_EQ(places.At(text.size() + 5).line, places.End().line);
    }
  }
  // Clamped: past the last line is the end, past a line's end its end.
  EXPECT_EQ(OffsetAt("ab\ncd", 7, 0, PositionEncoding::Utf16), 5u);
  // The clamp stops before the line feed: "ab" ends at 2, although the text goes on to 5. A
  // negative line gives 0 even with a character of 9, so the character is not applied to the first
  // line.
  EXPECT_EQ(OffsetAt("ab\ncd", 0, 9, PositionEncoding::Utf16), 2u);
  EXPECT_EQ(OffsetAt("ab\ncd", -1, 9, PositionEncoding::Utf16), 0u);
}

// The setting is the session's, as its last "initialize" said; didChange
// follows it like didOpen.
TEST(LspChecksSetting, FollowsTheLastInitialize) {
  // The session alternates an "initialize" with a document, three times, with checks on, off and
  // on again. The last one turns them on through initializationOptions instead of the capability.
  const std::string out =
      serve(framed(initialize(kDeclaresDiagnostics)) + framed(didChange(kWarningAndError)) +
            framed(initialize(R"({"capabilities":{}})")) + framed(didChange(kWarningAndError)) +
            framed(initialize(R"({"initializationOptions":{"checks":true}})")) +
            framed(didOpen(kWarningAndError)));
  const std::vector<Json> messages = bodies(out);
  // Three answers and three lists of diagnostics, at even and odd positions in turn. The count is
  // asserted because the lines below index the list.
  ASSERT_EQ(messages.size(), 6u) << out;
  const std::vector<std::string> findings = {"2:5-2:20 1 number-vs-text",
                                             "3:16-3:17 1 unsupported-operator"};
  EXPECT_EQ(briefFindings(messages[1], kWarningAndError), findings);
  // The text parses, so without checks there is nothing to report and the list is empty; the same
  // text gives two findings before and after.
  EXPECT_EQ(messages[3]["params"]["diagnostics"], Json::array());
  EXPECT_EQ(briefFindings(messages[5], kWarningAndError), findings);
}

// ---------------------------------------------------------------------------
// Between the transport and the methods: what a handler is given, and how
// its reply is written.

struct Recorded {
  // Holds text instead of JSON values, so an expectation can be written as a plain string and a
  // comparison shows both sides readably.
  std::string method;
  std::optional<std::string> id;  // as JSON text; nothing when there was no id member
  std::string params;
};

// Records each request and returns the same reply to all.
class RecordingHandler final : public Handler {
 public:
  // Answers each message with the same prepared reply, so what the transport writes depends on the
  // message's id and on the reply alone.
  explicit RecordingHandler(Reply reply) : reply_(std::move(reply)) {}
  Reply HandleMessage(Request& request) override {
    // Copies what it needs out of the request while the call lasts; the test looks at the records
    // after Run has returned. An id of null is recorded as the text "null", while an absent id is
    // recorded as nothing, so the two stay distinguishable.
    seen.push_back({std::string(request.method),
                    request.id ? std::optional(request.id->dump()) : std::nullopt,
                    request.params.dump()});
    return reply_;
  }
  // Public so that the test can read it after the run. It grows by one entry for each message that
  // reaches the handler, in order.
  std::vector<Recorded> seen;

 private:
  Reply reply_;
};

// Two notifications, so that the order within a reply can be seen. The second has null params, and
// its written form below keeps the member as "params":null instead of leaving it out.
const Notification kFirst{"first", {{"n", 1}}, {}};
const Notification kSecond{"second", nullptr, {}};
const std::string kFirstWritten = framed(R"({"jsonrpc":"2.0","method":"first","params":{"n":1}})");
const std::string kSecondWritten = framed(R"({"jsonrpc":"2.0","method":"second","params":null})");

// Combines both sides of the interface: what the handler should be given for a body, and what the
// transport should write for the reply it returns.
struct HandlerCase {
  const char* name;
  std::string body;
  Reply reply;
  Recorded seen;
  std::string output;
};

void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

class LspHandlerInterface : public ::testing::TestWithParam<HandlerCase> {};

// Uses the transport without the methods behind it. A mismatch here therefore lies in the decoding
// of the message or the writing of the reply, not in a method's result.
TEST_P(LspHandlerInterface, RequestInReplyOut) {
  const HandlerCase& c = GetParam();
  RecordingHandler handler(c.reply);
  StringInput in(framed(c.body));
  StringOutput out;
  Transport(in, out).Run(handler);
  // One message in, one call. The assertion stops the test before the first record is read, should
  // there be none.
  ASSERT_EQ(handler.seen.size(), 1u);
  EXPECT_EQ(handler.seen[0].method, c.seen.method);
  EXPECT_EQ(handler.seen[0].id, c.seen.id);
  EXPECT_EQ(handler.seen[0].params, c.seen.params);
  EXPECT_EQ(out.text, c.output);
}

// The response comes first and the notifications follow in their order. Without an id, or with a
// null one, the result is dropped but the notifications are still written. A null result is a real
// response, unlike an empty reply, which writes nothing. Absent params reach the handler as null.
INSTANTIATE_TEST_SUITE_P(
    Replies, LspHandlerInterface,
    ::testing::Values(
        HandlerCase{
            "ResponseBeforeNotifications",
            R"({"id":"x","method":"m","params":{"a":[1]}})",
            {Json(5), {kFirst, kSecond}},
            {"m", R"("x")", R"({"a":[1]})"},
            framed(R"({"id":"x","jsonrpc":"2.0","result":5})") + kFirstWritten + kSecondWritten},
        HandlerCase{"NullResultIsAResponse",
                    R"({"id":1,"method":"m"})",
                    Reply::Result(nullptr),
                    {"m", "1", "null"},
                    kAnswer1},
        HandlerCase{"NoIdNoResponse",
                    R"({"method":"m","params":[]})",
                    {Json(5), {kFirst}},
                    {"m", std::nullopt, "[]"},
                    kFirstWritten},
        HandlerCase{"NullIdNoResponse",
                    R"({"id":null,"method":"m"})",
                    {Json(5), {kFirst}},
                    {"m", "null", "null"},
                    kFirstWritten},
        HandlerCase{
            "EmptyReplyWritesNothing", R"({"id":1,"method":"m"})", {}, {"m", "1", "null"}, ""}),
    CaseName);

// ---------------------------------------------------------------------------
// The document store.

struct StoreStep {
  // One call on the store. The enumeration is unscoped inside the struct, which lets the table
  // below write S::Open and the like.
  enum Kind { Open, Change, Close } kind;
  std::string uri;
  std::optional<std::int64_t> version = std::nullopt;
  std::string text = "";
  // Looked at for Close alone, which is expected to tell whether the document was there; open and
  // change steps leave it at its default.
  bool wasOpen = true;  // what Close gives
};

// The expected state of one document. A version of nothing stands for a document whose client sent
// none, or sent one that is not an integer.
struct Stored {
  std::string uri;
  std::string text;
  std::optional<std::int64_t> version;
};

// The store holds exactly the documents `open`, with their texts and versions.
void expectHolds(const DocumentStore& store, const std::vector<Stored>& open) {
  // Comparing the size first makes the check exact: as the expected URIs are distinct, finding
  // each of them in a store of the same size leaves no room for another document.
  EXPECT_EQ(store.size(), open.size());
  for (const Stored& d : open) {
    const Document* doc = store.Find(d.uri);
    // Guards the reads below. In a function that returns void the assertion leaves this function,
    // not the test that called it, and is still counted as a failure.
    ASSERT_NE(doc, nullptr) << d.uri;
    EXPECT_EQ(doc->text, d.text) << d.uri;
    EXPECT_EQ(doc->version, d.version) << d.uri;
  }
}

struct StoreCase {
  const char* name;
  std::vector<StoreStep> steps;
  std::vector<Stored> open;  // every document open afterwards
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class LspDocumentStore : public ::testing::TestWithParam<StoreCase> {};

// Applies the steps to one store in order and then compares the whole state, so an effect on
// another document is noticed as well.
TEST_P(LspDocumentStore, HoldsTheLastTextOfEachOpenDocument) {
  DocumentStore store;
  for (const StoreStep& s : GetParam().steps) {
    switch (s.kind) {
      case StoreStep::Open: {
        // Takes the address of what Open returns and compares it with what Find gives: the
        // reference has to be to the stored document, not to a copy of it.
        const Document* stored = &store.Open(s.uri, s.version, s.text);
        EXPECT_EQ(stored, store.Find(s.uri));
        break;
      }
      case StoreStep::Change: {
        // The same holds for a change, including one to a URI that is not open yet, which is
        // expected to store the document.
        const Document* stored = &store.Change(s.uri, s.version, s.text);
        EXPECT_EQ(stored, store.Find(s.uri));
        break;
      }
      case StoreStep::Close:
        // Closing is checked at each step, so in CloseTwice the first call must give true and the
        // second false.
        EXPECT_EQ(store.Close(s.uri), s.wasOpen) << s.uri;
        break;
    }
  }
  expectHolds(store, GetParam().open);
}

using S = StoreStep;

// The version is stored as given and not compared: in ReopenWhileOpenReplaces it goes from 4 back
// to 1. URIs are compared as text, so two that differ in the case of one letter are two documents.
// A change for an unknown URI opens it, and closing an unknown one leaves the others alone.
INSTANTIATE_TEST_SUITE_P(
    Steps, LspDocumentStore,
    ::testing::Values(
        StoreCase{"Nothing", {}, {}}, StoreCase{"Open", {{S::Open, "a", 1, "x"}}, {{"a", "x", 1}}},
        StoreCase{"OpenTwo",
                  {{S::Open, "a", 1, "x"}, {S::Open, "b", 7, "y"}},
                  {{"a", "x", 1}, {"b", "y", 7}}},
        StoreCase{
            "OpenWithoutVersion", {{S::Open, "a", std::nullopt, "x"}}, {{"a", "x", std::nullopt}}},
        StoreCase{"Change", {{S::Open, "a", 1, "x"}, {S::Change, "a", 2, "y"}}, {{"a", "y", 2}}},
        StoreCase{
            "ChangeToEmpty", {{S::Open, "a", 1, "x"}, {S::Change, "a", 2, ""}}, {{"a", "", 2}}},
        StoreCase{"ChangeOfUnknownUriOpensIt", {{S::Change, "a", 3, "y"}}, {{"a", "y", 3}}},
        StoreCase{"ChangeLeavesOthers",
                  {{S::Open, "a", 1, "x"}, {S::Open, "b", 1, "y"}, {S::Change, "b", 2, "z"}},
                  {{"a", "x", 1}, {"b", "z", 2}}},
        StoreCase{"UrisCompareExactly",
                  {{S::Open, "file:///a.qel", 1, "x"}, {S::Change, "file:///A.qel", 2, "y"}},
                  {{"file:///a.qel", "x", 1}, {"file:///A.qel", "y", 2}}},
        StoreCase{"Close",
                  {{S::Open, "a", 1, "x"}, {S::Open, "b", 1, "y"}, {S::Close, "a"}},
                  {{"b", "y", 1}}},
        StoreCase{"CloseOfUnknownUri",
                  {{S::Open, "a", 1, "x"}, {S::Close, "b", {}, "", false}},
                  {{"a", "x", 1}}},
        StoreCase{"CloseTwice",
                  {{S::Open, "a", 1, "x"}, {S::Close, "a"}, {S::Close, "a", {}, "", false}},
                  {}},
        StoreCase{"ReopenAfterClose",
                  {{S::Open, "a", 4, "x"}, {S::Close, "a"}, {S::Open, "a", 1, "z"}},
                  {{"a", "z", 1}}},
        StoreCase{"ReopenWhileOpenReplaces",
                  {{S::Open, "a", 4, "x"}, {S::Open, "a", 1, "z"}},
                  {{"a", "z", 1}}}),
    CaseName);

// The documents the methods keep after a stream of messages: what the wire
// cannot show, since only diagnostics of the text just received are written.
struct KeptCase {
  // The bodies are sent without framing in the table; the test adds it. The expected documents are
  // those left at the end of the session.
  const char* name;
  std::vector<std::string> bodies;
  std::vector<Stored> open;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

class LspMethodsKeepDocuments : public ::testing::TestWithParam<KeptCase> {};

// Puts the methods behind a transport directly instead of using Server, because the store has to
// be reached afterwards through Documents().
TEST_P(LspMethodsKeepDocuments, AfterTheMessages) {
  std::string input;
  for (const std::string& body : GetParam().bodies) input += framed(body);
  StringInput in(std::move(input));
  StringOutput out;
  // Outlives the run, so the store can be read once the input has ended.
  Methods methods;
  Transport(in, out).Run(methods);
  const DocumentStore& store = methods.Documents();
  expectHolds(store, GetParam().open);
}

// A document version that is a text or a fraction is kept as none, yet the document's text is
// stored all the same. Params without a textDocument change nothing: a close leaves the open
// document in place, and an open stores none.
INSTANTIATE_TEST_SUITE_P(
    Sessions, LspMethodsKeepDocuments,
    ::testing::Values(
        KeptCase{"OpenThenChange",
                 {didOpen("drop"), didChange("accept")},
                 {{"file:///a.qel", "accept", 2}}},
        KeptCase{"ChangeWithoutOpen",
                 {didChange("accept", "file:///b.qel")},
                 {{"file:///b.qel", "accept", 2}}},
        KeptCase{"OpenThenClose", {didOpen("drop"), didClose()}, {}},
        KeptCase{"CloseOfAnotherUri",
                 {didOpen("drop"), didClose("file:///b.qel")},
                 {{"file:///a.qel", "drop", 1}}},
        KeptCase{"CloseThenReopen",
                 {didOpen("drop"), didClose(), didOpen("accept")},
                 {{"file:///a.qel", "accept", 1}}},
        KeptCase{"CloseWithoutTextDocument",
                 {didOpen("drop"), R"({"method":"textDocument/didClose","params":{}})"},
                 {{"file:///a.qel", "drop", 1}}},
        KeptCase{"OpenWithoutTextDocumentKeepsNothing",
                 {R"({"method":"textDocument/didOpen","params":{"text":"drop"}})"},
                 {}},
        KeptCase{"VersionNotAnInteger",
                 {R"({"method":"textDocument/didOpen","params":{"textDocument":)"
                  R"({"uri":"u","version":"1","text":"x"}}})",
                  R"({"method":"textDocument/didChange","params":{"textDocument":)"
                  R"({"uri":"v","version":1.5},"contentChanges":[{"text":"y"}]}})"},
                 {{"u", "x", std::nullopt}, {"v", "y", std::nullopt}}},
        // The document's own text, when not empty, is the one kept.
        KeptCase{"DocumentTextWinsOverChanges",
                 {R"({"method":"textDocument/didChange","params":{"textDocument":)"
                  R"({"uri":"u","version":9,"text":"drop"},"contentChanges":[{"text":"x"}]}})"},
                 {{"u", "drop", 9}}}),
    CaseName);

// ---------------------------------------------------------------------------
// Completion's keywords are the lexer's.

TEST(LspCompletionKeywords, OrderHoldsExactlyTheLexersKeywords) {
  // Builds the reference from the lexer's own table, so a keyword added there makes this test fail
  // until the completion's order lists it too.
  std::set<std::string_view> lexerKeywords;
  for (const lexer::ReservedWord& w : lexer::ReservedWords()) {
    // The mask can hold several token types for one word, so the keyword bit is tested on its own
    // instead of comparing the whole mask.
    if (w.Mask & lexer::typeBit(lexer::TokenType::KEYWORD)) lexerKeywords.insert(w.Word);
  }
  const std::span<const std::string_view> order = KeywordOrder();
  const std::set<std::string_view> ordered(order.begin(), order.end());
  // A set drops duplicates, so equal sizes show that no word is listed twice. The comparison of
  // the two sets alone would not notice a repeated word.
  EXPECT_EQ(ordered.size(), order.size()) << "a word is listed twice";
  EXPECT_EQ(ordered, lexerKeywords);
  // And each is lexed as a keyword, not as an identifier.
  for (std::string_view word : lexerKeywords) {
    // Runs the lexer on the bare word: it has to come out as a single token that has the keyword
    // type.
    const auto tokens = lexer::NewLexer(word).Compile();
    ASSERT_EQ(tokens.size(), 1u) << word;
    EXPECT_TRUE(tokens[0].HasType(lexer::TokenType::KEYWORD)) << word;
  }
}

// ---------------------------------------------------------------------------
// The features a client declares: completion by context, hover, symbols,
// navigation, rename, formatting and semantic tokens. A client that declares
// none of them is served exactly as before they existed.

// Every feature, as an editor declares them; columns in UTF-16 code units.
const char kEveryFeature[] =
    R"({"textDocument":{"completion":{"completionItem":{"snippetSupport":false}},)"
    R"("hover":{"contentFormat":["markdown","plaintext"]},)"
    R"("documentSymbol":{"hierarchicalDocumentSymbolSupport":true},"definition":{},)"
    R"("references":{},"rename":{"prepareSupport":true},"formatting":{},)"
    R"("semanticTokens":{"requests":{"full":true},"tokenTypes":[],"tokenModifiers":[],)"
    R"("formats":["relative"]}},"workspace":{"workspaceEdit":{"documentChanges":true}}})";

// `capabilities` with the member at `path` (dot-separated) replaced by `value`.
std::string declaring(std::string_view capabilities, std::string_view path,
                      std::string_view value) {
  // Works on a parsed copy and writes it out again, so the members of the result may be in another
  // order than in the argument. That does not matter to the server, which reads them by name.
  Json caps = Json::parse(capabilities);
  Json* at = &caps;
  for (std::size_t start = 0;;) {
    // Steps through the path one name at a time. For "general.positionEncodings" the first round
    // takes "general" up to the dot and the second takes the rest, since no further dot is found.
    const std::size_t dot = path.find('.', start);
    // Indexing creates a member that does not exist yet, so a path may lead to one that the
    // capabilities did not have. kUtf8Features relies on this for "general".
    at = &(*at)[std::string(path.substr(start, dot - start))];
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  *at = Json::parse(value);
  return caps.dump();
}

// A document whose cursor is written as "|", and where the cursor is in
// UTF-16 code units.
struct Cursor {
  // What a test needs to ask about a place: the text as the server should see it, without the
  // mark, and the position to send.
  std::string text;
  std::int64_t line = 0;
  std::int64_t character = 0;
};

Cursor cursorIn(std::string_view marked) {
  const std::size_t bar = marked.find('|');
  Cursor c;
  c.text = std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
  const std::string_view before = marked.substr(0, bar);
  c.line = std::count(before.begin(), before.end(), '\n');
  const std::size_t lineStart =
      before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  // Counts in UTF-16 whatever the client declares, so a marked text with non-ASCII characters
  // before the cursor belongs in a session that uses those units.
  c.character = Characters(before.substr(lineStart), PositionEncoding::Utf16);
  return c;
}

std::string positionParams(std::int64_t line, std::int64_t character) {
  // Gives the position alone; request() adds the document to it.
  return R"({"position":{"line":)" + std::to_string(line) + R"(,"character":)" +
         std::to_string(character) + "}}";
}

// A request of `method` about file:///a.qel, its params `paramsJson` with
// the textDocument added.
std::string request(std::string_view method, std::string_view paramsJson, int id = 7) {
  // Builds the message from parsed values, so the params need to be valid JSON here. Tests with
  // broken or absent params write their body by hand instead.
  Json params = Json::parse(paramsJson);
  // Overwrites a textDocument that the caller passed. A request about another document therefore
  // has to be written out in full, as the tests on documents that are not open do.
  params["textDocument"] = {{"uri", "file:///a.qel"}};
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// The last message a session writes: one that declared `capabilities`
// (none: no initialize), opened `text`, then sent `requestBody`.
Json lastAnswer(std::optional<std::string_view> capabilities, std::string_view text,
                const std::string& requestBody) {
  // Runs a whole session for a single question, so no state is carried from one call to the next.
  // The price is that a test with many positions serves the document many times.
  std::string input;
  if (capabilities)
    input = framed(initialize(R"({"capabilities":)" + std::string(*capabilities) + "}"));
  // The session writes the answer to "initialize", if one was sent, then the diagnostics, then the
  // answer to the request. The last of them is the one wanted.
  const std::vector<Json> out = bodies(serve(input + framed(didOpen(text)) + framed(requestBody)));
  return out.empty() ? Json() : out.back();
}

// Its result, or its error when it has one.
Json resultOf(const Json& answer) {
  // Lets a table state a result or an error in the same column: an error object is recognised by
  // its code and message. A message with neither member reads as null.
  return answer.contains("error") ? answer["error"] : answer.value("result", Json());
}

Json answerAt(std::string_view capabilities, std::string_view marked, std::string_view method,
              std::string_view extraParamsJson = "{}") {
  // The usual way to ask about a place: the mark gives both the document and the position, and
  // further members, such as a new name, come in as JSON text.
  const Cursor c = cursorIn(marked);
  Json params = Json::parse(extraParamsJson);
  // Set after the extra params were parsed, so the cursor's position is the one that counts.
  params["position"] = {{"line", c.line}, {"character", c.character}};
  return resultOf(lastAnswer(capabilities, c.text, request(method, params.dump())));
}

const char kPolicy[] =
    "@listen 2222\n"
    "global office = '10.20.0.0/16'\n"
    "global seen = new List()\n"
    "listener Gate(conn) {\n"
    "  x = conn.port\n"
    "  if conn.ip in office then drop end\n"
    "  seen append x\n"
    "}\n";

// The methods a client gets only by declaring them. Completion and hover are not among them, since
// both are answered for every client.
const std::string_view kNewMethods[] = {
    "textDocument/documentSymbol",     "textDocument/definition",
    "textDocument/references",         "textDocument/rename",
    "textDocument/prepareRename",      "textDocument/formatting",
    "textDocument/semanticTokens/full"};

// The params each new method is sent with in the tests of undeclared features.
std::string paramsFor(std::string_view method) {
  // The position 4:2 is the x that kPolicy assigns, a place where each of these methods would have
  // something to say if it were declared. A refusal can then not be mistaken for having found
  // nothing.
  if (method == "textDocument/rename")
    return R"({"position":{"line":4,"character":2},"newName":"y"})";
  if (method == "textDocument/references") {
    return R"({"position":{"line":4,"character":2},"context":{"includeDeclaration":true}})";
  }
  return positionParams(4, 2);
}

// A client that declares nothing, or not this feature, gets byte for byte
// what it got before the features existed: the same capabilities, the same
// 31 completion items anywhere, a null hover, and MethodNotFound for the
// methods it did not declare.
TEST(LspUndeclaredFeatures, ServedAsBeforeTheyExisted) {
  // The places are chosen so that context would matter: 5:10 and 4:11 stand right after "conn.",
  // where a client with the feature is offered the members, and 4:8 is inside conn.
  const std::string requests =
      framed(request("textDocument/completion", positionParams(5, 10), 1)) +
      framed(request("textDocument/completion", positionParams(4, 11), 2)) +
      framed(request("textDocument/hover", positionParams(4, 8), 3));
  // What a client that never sends initialize gets.
  std::string today = serve(framed(didOpen(kPolicy)) + requests);
  // The diagnostics of the opened document and the three answers. The indexes below count from
  // there: 1 is the first completion, 3 the hover.
  ASSERT_EQ(bodies(today).size(), 4u);
  EXPECT_EQ(bodies(today)[1]["result"].size(), 31u);
  EXPECT_EQ(bodies(today)[3]["result"], nullptr);
  std::string notFound;
  for (const std::string_view method : kNewMethods) {
    // Builds the requests and the expected refusals side by side, in the same order, because the
    // outputs are compared as one text.
    notFound += framed(request(method, paramsFor(method), 9));
    today += methodNotFound("9", "\"Method not found: " + std::string(method) + "\"");
  }
  // The second opening turns the checker's findings on and the third switches to utf-8 columns.
  // The comparison still holds because the policy draws no finding and is plain ASCII. The last
  // one declares each feature with a value of the wrong kind, or semantic tokens without full
  // requests.
  const std::string openings[] = {
      R"({})",
      R"({"textDocument":{"publishDiagnostics":{}}})",
      R"({"general":{"positionEncodings":["utf-8"]},"textDocument":{}})",
      // Declared the wrong way: not objects, or semantic tokens without full requests.
      R"({"textDocument":{"completion":true,"hover":"yes","documentSymbol":[],"definition":1,)"
      R"("references":null,"rename":true,"formatting":false,"semanticTokens":{"requests":{"range":true}}}})",
  };
  for (const std::string& capabilities : openings) {
    SCOPED_TRACE(capabilities);
    const std::string init = framed(initialize(R"({"capabilities":)" + capabilities + "}"));
    // The same documents and requests as in the session without "initialize", with the requests
    // for undeclared methods at the end.
    const std::string out = serve(init + framed(didOpen(kPolicy)) + requests + notFound);
    const std::vector<Json> answers = bodies(out);
    ASSERT_FALSE(answers.empty());
    const Json& caps = answers[0]["result"]["capabilities"];
    EXPECT_EQ(caps["completionProvider"], Json::parse(R"({"triggerCharacters":["."]})"));
    // Three members for every client, and a fourth for the one that offered utf-8. Any further
    // member would announce a feature that was not declared.
    EXPECT_EQ(caps.size(), caps.contains("positionEncoding") ? 4u : 3u) << caps.dump();
    // The search starts at 1 to pass over the header at the very beginning, so it finds the second
    // message. Everything from there on, that is all but the answer to "initialize", must equal
    // the expected text byte for byte.
    EXPECT_EQ(out.substr(out.find("Content-Length", 1)), today);
  }
}

// A client that declares completion but names no place gets the 31 items;
// one that declares hover but names no place, null.
TEST(LspUndeclaredFeatures, NoPlaceNoContext) {
  // The list that a client without an "initialize" gets, taken as the reference for a client that
  // declares every feature but sends no position.
  const Json all = lastAnswer(std::nullopt, kPolicy, request("textDocument/completion", "{}"));
  EXPECT_EQ(resultOf(lastAnswer(kEveryFeature, kPolicy, request("textDocument/completion", "{}"))),
            resultOf(all));
  EXPECT_EQ(resultOf(all).size(), 31u);
  // A document that is not open names no place either.
  const std::string elsewhere =
      R"({"jsonrpc":"2.0","id":7,"method":"textDocument/completion","params":{"textDocument":)"
      R"({"uri":"file:///b.qel"},"position":{"line":0,"character":0}}})";
  EXPECT_EQ(resultOf(lastAnswer(kEveryFeature, kPolicy, elsewhere)).size(), 31u);
  EXPECT_EQ(resultOf(lastAnswer(kEveryFeature, kPolicy, request("textDocument/hover", "{}"))),
            nullptr);
}

struct CapabilitiesCase {
  // Lists what is added to the three members that every client is sent, so a row shows the effect
  // of one declaration alone.
  const char* name;
  std::string declared;   // the client's capabilities
  std::string announced;  // the server's, beyond today's three members
};

void PrintTo(const CapabilitiesCase& c, std::ostream* os) { *os << c.name; }

class LspFeatureCapabilities : public ::testing::TestWithParam<CapabilitiesCase> {};

// Compares the whole capabilities object, so a feature announced without having been declared
// fails just like one left out.
TEST_P(LspFeatureCapabilities, AnnouncedWhenDeclared) {
  const CapabilitiesCase& c = GetParam();
  Json expected = Json::parse(kCapabilities)["capabilities"];
  // Merges the additional members into the common ones at the top level; a member with the same
  // name would be replaced.
  expected.update(Json::parse(c.announced));
  const std::string out = serve(framed(initialize(R"({"capabilities":)" + c.declared + "}")));
  EXPECT_EQ(bodies(out).at(0)["result"]["capabilities"], expected);
}

// The position of a name in these lists is the number used for it in the token data, so
// decodedTokens must keep its own list of types in the same order.
const std::string kSemanticLegend =
    R"({"semanticTokensProvider":{"full":true,"legend":{"tokenModifiers":["declaration","readonly"],)"
    R"("tokenTypes":["variable","parameter","function","property","operator","macro","regexp"]}}})";

// Semantic tokens are announced for clients that ask for full requests, whether as true or as an
// object; a client that wants ranges alone gets nothing. The last case joins two objects by
// dropping the opening brace of the legend's text.
INSTANTIATE_TEST_SUITE_P(
    Declared, LspFeatureCapabilities,
    ::testing::Values(
        // Completion and hover are offered to every client, declared or not.
        CapabilitiesCase{"CompletionAndHover", R"({"textDocument":{"completion":{},"hover":{}}})",
                         "{}"},
        CapabilitiesCase{"DocumentSymbol", R"({"textDocument":{"documentSymbol":{}}})",
                         R"({"documentSymbolProvider":true})"},
        CapabilitiesCase{"Definition", R"({"textDocument":{"definition":{}}})",
                         R"({"definitionProvider":true})"},
        CapabilitiesCase{"References", R"({"textDocument":{"references":{}}})",
                         R"({"referencesProvider":true})"},
        CapabilitiesCase{"Rename", R"({"textDocument":{"rename":{}}})",
                         R"({"renameProvider":true})"},
        CapabilitiesCase{"RenameWithPrepare",
                         R"({"textDocument":{"rename":{"prepareSupport":true}}})",
                         R"({"renameProvider":{"prepareProvider":true}})"},
        CapabilitiesCase{"Formatting", R"({"textDocument":{"formatting":{}}})",
                         R"({"documentFormattingProvider":true})"},
        CapabilitiesCase{"SemanticTokensFull",
                         R"({"textDocument":{"semanticTokens":{"requests":{"full":true}}}})",
                         kSemanticLegend},
        CapabilitiesCase{
            "SemanticTokensFullWithDelta",
            R"({"textDocument":{"semanticTokens":{"requests":{"full":{"delta":true}}}}})",
            kSemanticLegend},
        CapabilitiesCase{
            "SemanticTokensRangeOnly",
            R"({"textDocument":{"semanticTokens":{"requests":{"range":true,"full":false}}}})",
            "{}"},
        CapabilitiesCase{
            "Everything", kEveryFeature,
            R"({"documentSymbolProvider":true,"definitionProvider":true,"referencesProvider":true,)"
            R"("renameProvider":{"prepareProvider":true},"documentFormattingProvider":true,)" +
                kSemanticLegend.substr(1)}),
    CaseName);

// Completion by context: the labels offered where the document's "|" is.
struct CompletionCase {
  // The labels are listed in the order expected from the server, which is part of the contract
  // here: the comparison is between sequences, not sets.
  const char* name;
  std::string marked;
  std::vector<std::string> labels;
};

void PrintTo(const CompletionCase& c, std::ostream* os) { *os << c.name; }

class LspContextCompletion : public ::testing::TestWithParam<CompletionCase> {};

// Compares the labels alone; what else an item holds is covered by the test of whole items further
// down.
TEST_P(LspContextCompletion, OffersWhatFitsThePlace) {
  const Json items = answerAt(kEveryFeature, GetParam().marked, "textDocument/completion");
  std::vector<std::string> labels;
  for (const Json& item : items) labels.push_back(item.at("label").get<std::string>());
  EXPECT_EQ(labels, GetParam().labels) << items.dump();
}

// Declarations first, then the directives. A directive added to the language has to be added here,
// in the place where the server lists it.
const std::vector<std::string> kTopLevel = {"listener",
                                            "global",
                                            "@listen",
                                            "@type",
                                            "@proxy",
                                            "@reuseport",
                                            "@log",
                                            "@metrics",
                                            "@upstream",
                                            "@upstream_proxy",
                                            "@connect_timeout",
                                            "@idle_timeout",
                                            "@drain_timeout",
                                            "@max_connections",
                                            "@default"};
// The members of conn in the order the server offers them. ItemsInFull reads "ip" and "port" by
// their indexes in the same order, 2 and 3.
const std::vector<std::string> kFields = {"type",    "protocol", "ip",        "port",
                                          "country", "hostname", "timestamp", "payload"};
// In this order "in" has index 7, which ItemsInFull uses.
const std::vector<std::string> kOperatorLabels = {"==", "!=", "<",  "<=",  ">",
                                                  ">=", "+",  "in", "and", "or"};
// Takes the first list by value and appends to that copy, so the shared constants stay as they
// are.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<std::string> kStatements = {"if", "accept", "drop", "append", "remove"};
// What may start an operand besides names. The names in scope go before these in the expected
// lists, while after the statements they go behind.
const std::vector<std::string> kValues = {"conn", "true", "false", "new List()", "not"};

// kPolicy with "|" and `line` put in before its closing brace.
std::string inGate(std::string_view line) {
  std::string text = kPolicy;
  return text.insert(text.rfind('}'), std::string(line) + "\n");
}

// The names offered depend on where the cursor is: a variable appears once its first assignment is
// complete, so "y" is not offered in its own first value, and it hides a global of the same name.
// After a complete operand the operators follow, with "then" inside a condition; on a new line
// after a value a statement may start, whereas a condition goes on across lines.
INSTANTIATE_TEST_SUITE_P(
    Places, LspContextCompletion,
    ::testing::Values(
        CompletionCase{"EmptyDocument", "|", kTopLevel},
        CompletionCase{"AfterADirective", "@listen 80\n|", kTopLevel},
        CompletionCase{"AfterAListener", std::string(kPolicy) + "|", kTopLevel},
        CompletionCase{"DirectiveValue", "@listen |", {}},
        CompletionCase{"GlobalValue",
                       "global a = |",
                       {"true", "false", "new List()", "new AddressSet('\u2026')", "not"}},
        CompletionCase{"GlobalOnANewLineAfterItsValue", "global a = '1'\n|", kTopLevel},
        CompletionCase{"TypeInAGlobal", "global a = new |", {"List", "AddressSet"}},
        CompletionCase{"TypeInAListener", inGate("  y = new |"), {"List"}},
        CompletionCase{"ListenerName", "listener |", {}},
        CompletionCase{"ListenerBrackets", "listener A(|", {"conn"}},
        CompletionCase{"EmptyBody", "listener A(conn) {\n  |\n}", kStatements},
        // Statements, then the names a statement may start with: the globals,
        // then the variables assigned before the cursor.
        CompletionCase{"StatementWithNames", inGate("  |"),
                       plus(kStatements, {"office", "seen", "x"})},
        CompletionCase{"AfterThen", inGate("  if conn.port > 1 then |"),
                       plus(kStatements, {"office", "seen", "x"})},
        CompletionCase{"TypingAStatement", inGate("  acc|"),
                       plus(kStatements, {"office", "seen", "x"})},
        CompletionCase{"ConnMembers", inGate("  if conn.|"), kFields},
        CompletionCase{"ConnMembersWhileTyping", inGate("  if conn.po|"), kFields},
        CompletionCase{"OtherNameHasNoMembers", inGate("  if x.|"), {}},
        CompletionCase{"Condition", inGate("  if |"), plus({"office", "seen", "x"}, kValues)},
        CompletionCase{"AfterIn", inGate("  if conn.ip in |"),
                       plus({"office", "seen", "x"}, kValues)},
        CompletionCase{"AfterAnd", inGate("  y = x == 1 and |"),
                       plus({"office", "seen", "x"}, kValues)},
        // An operand starts after "(" and `not`, but for the "(" of `new T(`;
        // after ")" it is complete.
        CompletionCase{"AfterABracket", inGate("  if (|"), plus({"office", "seen", "x"}, kValues)},
        CompletionCase{"AfterNot", inGate("  if x == 1 and not |"),
                       plus({"office", "seen", "x"}, kValues)},
        CompletionCase{"InsideBracketsAfterIn", inGate("  if conn.ip in (not (|"),
                       plus({"office", "seen", "x"}, kValues)},
        CompletionCase{"InsideNew", inGate("  y = new List(|"), {}},
        CompletionCase{"AfterAGroup", inGate("  if (conn.port > 1) |"),
                       plus(kOperatorLabels, {"then"})},
        CompletionCase{"MembersPastTheFirstOperand", inGate("  if 22 < conn.|"), kFields},
        // A variable is offered once its first assignment is complete.
        CompletionCase{"OwnFirstAssignment", "global g = 1\nlistener A(conn) {\n  y = |\n}",
                       plus({"g"}, kValues)},
        CompletionCase{"VariableHidesGlobal",
                       "global y = 1\nlistener A(conn) {\n  y = 2\n  z = |\n}",
                       plus({"y"}, kValues)},
        // After a complete operand: the operators, and then in a condition.
        CompletionCase{"ConditionGoesOn", inGate("  if conn.port |"),
                       plus(kOperatorLabels, {"then"})},
        CompletionCase{"ConditionOnTheNextLine", inGate("  if conn.port\n    |"),
                       plus(kOperatorLabels, {"then"})},
        CompletionCase{"ValueGoesOn", inGate("  y = conn.port |"), kOperatorLabels},
        CompletionCase{"AfterATextOperand", inGate("  y = 'a' |"), kOperatorLabels},
        // `in` as a name is an operand like any other.
        CompletionCase{"InAsAName", inGate("  in = 1\n  y = in |"), kOperatorLabels},
        CompletionCase{"NextLineStartsAStatement", inGate("  y = conn.port\n  |"),
                       plus(kStatements, {"office", "seen", "x", "y"})},
        // Nothing inside a text or a comment, closed or not.
        CompletionCase{"InsideAText", inGate("  if conn.ip == '10.|0.0.1' then drop end"), {}},
        CompletionCase{"InsideAComment", inGate("  // acc|"), {}},
        CompletionCase{"AtTheEndOfAComment", inGate("  drop // acc|"), {}},
        CompletionCase{"InsideAnUnclosedText", inGate("  y = 'abc|"), {}},
        CompletionCase{"AfterAClosedText", inGate("  y = 'abc' == 'd'\n  |"),
                       plus(kStatements, {"office", "seen", "x", "y"})},
        // Documents that do not parse: the listener without its "}" runs to
        // the next declaration.
        CompletionCase{"UnclosedListener",
                       "listener A(conn) {\n  drop\nlistener B(conn) {\n  y = 1\n  |",
                       plus(kStatements, {"y"})},
        CompletionCase{"AfterABrokenStatement", "listener A(conn) {\n  if if if\n  y = |", kValues},
        CompletionCase{"NonAsciiBeforeTheCursor",
                       "listener A(conn) {\n  y = '\u00e9\U0001F600' == conn.|", kFields}),
    CaseName);

// What the items hold: the members' kind and description, the statements as
// snippets only for a client that takes them.
TEST(LspContextCompletionItems, ItemsInFull) {
  // The number of items is tied to the table of connection fields, so a field added there has to
  // appear in the completion too.
  const Json fields = answerAt(kEveryFeature, inGate("  if conn.|"), "textDocument/completion");
  ASSERT_EQ(fields.size(), bytecode::kConnFieldCount);
  EXPECT_EQ(
      fields[3],
      (Json{{"label", "port"},
            {"kind", 5},
            {"detail", "number"},
            {"documentation", "the peer's own port (an integer, never equal to a text literal)"}}));
  EXPECT_EQ(fields[2]["detail"], "text");

  const Json plain =
      answerAt(kEveryFeature, "listener A(conn) {\n  |\n}", "textDocument/completion");
  EXPECT_EQ(plain[0], Json::parse(R"({"label":"if","kind":14})"));
  // Changes one capability and leaves the rest, so the differences below come from snippet support
  // alone.
  const std::string snippets =
      declaring(kEveryFeature, "textDocument.completion.completionItem.snippetSupport", "true");
  const Json snippet = answerAt(snippets, "listener A(conn) {\n  |\n}", "textDocument/completion");
  // Format 2 is the protocol's snippet format. The numbered places are where the editor stops in
  // turn, and $0 is where the cursor ends up.
  EXPECT_EQ(snippet[0], Json::parse(R"({"label":"if","kind":14,"insertTextFormat":2,)"
                                    R"("insertText":"if ${1:condition} then\n\t$0\nend"})"));
  // A statement without parts to fill in stays a plain item even for a client that takes snippets.
  EXPECT_EQ(snippet[1], Json::parse(R"({"label":"accept","kind":14})"));

  EXPECT_EQ(answerAt(kEveryFeature, "|", "textDocument/completion")[0],
            Json::parse(R"({"label":"listener","kind":14})"));
  // The listener's snippet fills in conn as the parameter and leaves just the name to type, since
  // the connection is always called conn.
  EXPECT_EQ(answerAt(snippets, "|", "textDocument/completion")[0],
            Json::parse(R"({"label":"listener","kind":14,"insertTextFormat":2,)"
                        R"("insertText":"listener ${1:Name}(conn) {\n\t$0\n}"})"));
  EXPECT_EQ(
      answerAt(kEveryFeature, "global a = |", "textDocument/completion")[3],
      Json::parse(
          R"j({"label":"new AddressSet('\u2026')","kind":4,"insertText":"new AddressSet('')",)j"
          R"("detail":"a set of addresses read from a file when the policy loads"})"));
  // With snippets the file name becomes a place to fill in; the plain item inserts empty quotes
  // instead. The label, with its ellipsis, is for display and is not what gets inserted.
  EXPECT_EQ(answerAt(snippets, "global a = |", "textDocument/completion")[3]["insertText"],
            "new AddressSet('${1:file}')");

  const Json names = answerAt(kEveryFeature, inGate("  |"), "textDocument/completion");
  // The five statements take the indexes 0 to 4, so the names start at 5: two globals, then the
  // variable x at 7. Globals and variables differ in kind, 21 for a constant and 6 for a variable.
  EXPECT_EQ(names[5], Json::parse(R"({"label":"office","kind":21,"detail":"global"})"));
  EXPECT_EQ(names[7], Json::parse(R"({"label":"x","kind":6,"detail":"variable"})"));
  const Json operators =
      answerAt(kEveryFeature, inGate("  if conn.port |"), "textDocument/completion");
  EXPECT_EQ(operators[7],
            Json::parse(R"({"label":"in","kind":24,)"
                        R"("detail":"whether the set on the right holds the value"})"));
}

// Hover: what the word at the document's "|" is, and its range.
struct HoverCase {
  const char* name;
  // An empty value stands for a null hover, and its range is then not looked at.
  std::string marked;
  std::string value;  // the hover's text; empty for a null hover
  std::string range;  // "LINE:CHAR-LINE:CHAR"
  MarkupKind format = MarkupKind::Markdown;
};

void PrintTo(const HoverCase& c, std::ostream* os) { *os << c.name; }

std::string briefRange(const Json& range) {
  return range["start"]["line"].dump() + ":" + range["start"]["character"].dump() + "-" +
         range["end"]["line"].dump() + ":" + range["end"]["character"].dump();
}

class LspHover : public ::testing::TestWithParam<HoverCase> {};

// For plain text the client lists "plaintext" before "markdown". The server is expected to take
// the first format in the client's order, so the order of the list decides and not just its
// contents.
TEST_P(LspHover, DescribesTheWord) {
  const HoverCase& c = GetParam();
  const std::string capabilities =
      c.format == MarkupKind::Markdown
          ? std::string(kEveryFeature)
          : declaring(kEveryFeature, "textDocument.hover.contentFormat",
                      R"(["plaintext","markdown"])");
  const Json hover = answerAt(capabilities, c.marked, "textDocument/hover");
  // Returns early because a null hover has no contents to look at.
  if (c.value.empty()) {
    EXPECT_EQ(hover, nullptr);
    return;
  }
  EXPECT_EQ(hover["contents"]["kind"], c.format == MarkupKind::Markdown ? "markdown" : "plaintext");
  EXPECT_EQ(hover["contents"]["value"], c.value);
  EXPECT_EQ(briefRange(hover["range"]), c.range);
}

// Shared by the cases that hover over the port member in different places and surroundings, so
// they differ in their range alone.
const char kPortNote[] =
    "**conn.port** (number)\n\nThe peer's own port (an integer, never equal to a text "
    "literal).\n\n"
    "Example: `51324`";

// In the inserted line "  if conn.port" the member starts at 2 + 3 + 5 = 10 and ends at 14; a
// cursor right behind its last letter still belongs to it. In AfterNonAscii the quoted text counts
// 5 units, which puts the member at 37. LongValueIsShortened keeps 200 characters of the value,
// the opening quote and 199 digits, before the ellipsis.
INSTANTIATE_TEST_SUITE_P(
    Words, LspHover,
    ::testing::Values(
        HoverCase{"Field", inGate("  if conn.po|rt > 1 then drop end"), kPortNote, "7:10-7:14"},
        HoverCase{"FieldFromItsEnd", inGate("  if conn.port| > 1 then drop end"), kPortNote,
                  "7:10-7:14"},
        HoverCase{"FieldInPlainText", inGate("  if conn.po|rt > 1 then drop end"),
                  "conn.port (number)\n\nThe peer's own port (an integer, never equal to a text "
                  "literal).\n\nExample: 51324",
                  "7:10-7:14", MarkupKind::PlainText},
        HoverCase{"UnknownField", inGate("  if conn.I|P == 1 then drop end"),
                  "**conn.IP**\n\nNot a member of conn: it reads nil. Its members: `type`, "
                  "`protocol`, `ip`, `port`, `country`, `hostname`, `timestamp`, `payload`.",
                  "7:10-7:12"},
        HoverCase{"MemberOfAnotherName", inGate("  if x.i|p == 1 then drop end"),
                  "**ip**\n\nOnly `conn` has members: this reads nil.\n\nSee \"member-not-conn\" "
                  "in the language guide (docs/language.md).",
                  "7:7-7:9"},
        HoverCase{"Conn", inGate("  if co|nn.ip == 1 then drop end"),
                  "**conn**: the connection being judged.\n\nIts members: `type`, `protocol`, "
                  "`ip`, `port`, `country`, `hostname`, `timestamp`, `payload`.\n\nSee \"What a "
                  "connection looks like\" in the language guide (docs/language.md).",
                  "7:5-7:9"},
        HoverCase{"SetGlobal", inGate("  if conn.ip in off|ice then drop end"),
                  "```qel\nglobal office = '10.20.0.0/16'\n```\n\nA set of 1 entry: addresses and "
                  "prefixes.",
                  "7:16-7:22"},
        HoverCase{"SetGlobalWhereItIsBound",
                  "global o|ffice = '10.0.0.1 10.0.0.2'\n"
                  "listener A(conn) { if conn.ip in office then drop end }",
                  "```qel\nglobal office = '10.0.0.1 10.0.0.2'\n```\n\nA set of 2 entries: "
                  "addresses and prefixes.",
                  "0:7-0:13"},
        // A text global that no `in` tests is only its value.
        HoverCase{
            "TextGlobal",
            "global name = '10.0.0.1'\nlistener A(conn) { if conn.ip == na|me then drop end }",
            "```qel\nglobal name = '10.0.0.1'\n```", "1:33-1:37"},
        HoverCase{"MalformedSetGlobal",
                  "global bad = '300.1.1.1'\nlistener A(conn) { if conn.ip in b|ad then drop end }",
                  "```qel\nglobal bad = '300.1.1.1'\n```\n\nDoes not read as a set: '300.1.1.1' is "
                  "not an address or prefix. After `in` it stops the policy from loading.",
                  "1:33-1:36"},
        HoverCase{
            "SetFileGlobal", "global blocked = new Address|Set('deny list.txt')",
            "**new**\n\n`new List()` makes an empty List; `new AddressSet('FILE')`, only as a "
            "global's whole value, reads a set file when the policy loads.\n\nSee \"Lists\" "
            "in the language guide (docs/language.md).",
            "0:21-0:31"},
        HoverCase{"SetFileGlobalByName", "global bl|ocked = new AddressSet('deny list.txt')",
                  "```qel\nglobal blocked = new AddressSet('deny list.txt')\n```\n\nA set of "
                  "addresses and prefixes read from the file `deny list.txt` (relative to the "
                  "policy's folder) when the policy loads.",
                  "0:7-0:14"},
        HoverCase{"ListGlobal", inGate("  se|en append 1"),
                  "```qel\nglobal seen = new List()\n```\n\nA List, empty at start-up.", "7:2-7:6"},
        HoverCase{
            "GlobalBoundTwice", "global a = 1\nglobal a = 2 + 3\nlistener A(conn) { b = |a }",
            "```qel\nglobal a = 2 + 3\n```\n\nBound on 2 lines; the last, line 2, is in force.",
            "2:23-2:24"},
        HoverCase{"LongValueIsShortened", "global l|ong = '" + std::string(300, '1') + "'",
                  "```qel\nglobal long = '" + std::string(199, '1') + "\u2026\n```", "0:7-0:11"},
        HoverCase{"Variable", inGate("  y = |x"),
                  "**x**\n\nA variable of listener `Gate`, first assigned on line 5; it lasts for "
                  "one connection's run.",
                  "7:6-7:7"},
        HoverCase{"UnboundName", inGate("  y = nob|ody"),
                  "**nobody**\n\nNo global, and no variable of this listener, has this name: it "
                  "reads nil.\n\nSee \"unbound-name\" in the language guide (docs/language.md).",
                  "7:6-7:12"},
        HoverCase{"NameInAGlobalsValue", "global a = 1\nglobal b = |a",
                  "**a**\n\nA global's value sees no other global: here it reads nil.\n\nSee "
                  "\"global-reads-name\" in the language guide (docs/language.md).",
                  "1:11-1:12"},
        HoverCase{"InOperator", inGate("  if conn.ip |in office then drop end"),
                  "**in**\n\n`X in S` tests whether the set S holds X: an address (`conn.ip`) in a "
                  "set of addresses and prefixes, a port (`conn.port`) in a set of ports; "
                  "anything else is held by no set.\n\nSee \"Sets: address ranges, block lists and "
                  "ports\" in the language guide (docs/language.md).",
                  "7:13-7:15"},
        // Where `in` is a name, it is a variable like any other.
        HoverCase{"InAsAName", inGate("  in = 1\n  y = |in"),
                  "**in**\n\nA variable of listener `Gate`, first assigned on line 8; it lasts for "
                  "one connection's run.",
                  "8:6-8:8"},
        HoverCase{"SetLiteral", inGate("  if conn.port in '22, 80|00-8100' then drop end"),
                  "**set**\n\nA set of 2 entries: ports and port ranges.\n\nSee \"Sets: address "
                  "ranges, block lists and ports\" in the language guide (docs/language.md).",
                  "7:18-7:33"},
        HoverCase{"Directive", "@li|sten 9000",
                  "**@listen**\n\nSets the TCP port the policy is served on, on every address. "
                  "Default: `8080`.",
                  "0:0-0:7"},
        HoverCase{"DirectiveValue", "@type ss|h",
                  "**@type**\n\nSets a free-form label for the service, read by scripts as "
                  "conn.protocol. Default: `all`.",
                  "0:6-0:9"},
        HoverCase{"ProxyDirective", "@pro|xy '10.0.0.1'",
                  "**@proxy**\n\nSets the load balancers trusted to send a PROXY protocol header "
                  "naming the client, as a set literal ('10.0.0.0/8, 192.0.2.7'); every other "
                  "peer is dropped. Default: `none`.",
                  "0:0-0:6"},
        HoverCase{"MetricsDirective", "@met|rics '127.0.0.1:9109'",
                  "**@metrics**\n\nSets the address and port ('127.0.0.1:9109', '[::1]:9109') "
                  "where Prometheus metrics are served over HTTP at /metrics; none are served "
                  "without it. Default: `none`.",
                  "0:0-0:8"},
        HoverCase{"UpstreamDirective", "@upst|ream 'db.internal:5432'",
                  "**@upstream**\n\nSets the service accepted connections are relayed to, as "
                  "HOST:PORT ('db.internal:5432'), or several separated by commas, taken in "
                  "turn; without it, an accepted peer is sent the banner and closed. Default: "
                  "`none`.",
                  "0:0-0:9"},
        HoverCase{"TimeoutDirective", "@idle_ti|meout 60",
                  "**@idle_timeout**\n\nSets how long a relayed connection may pass no byte "
                  "either way before both sides are reset: seconds (600) or a quoted duration "
                  "('10m'). Default: `10m`.",
                  "0:0-0:13"},
        HoverCase{"UnknownDirective", "@lis|en 9000",
                  "**@lisen**\n\nNot a directive: it is ignored. The directives: `@listen`, "
                  "`@type`, `@proxy`, `@reuseport`, `@log`, `@metrics`, `@upstream`, "
                  "`@upstream_proxy`, `@connect_timeout`, `@idle_timeout`, `@drain_timeout`, "
                  "`@max_connections`, `@default`.",
                  "0:0-0:6"},
        HoverCase{"Keyword", inGate("  dr|op"),
                  "**drop**\n\nMarks the connection dropped: closed without a byte. The listener "
                  "runs on to its end.\n\nSee \"Statements\" in the language guide "
                  "(docs/language.md).",
                  "7:2-7:6"},
        HoverCase{"KeywordInPlainText", inGate("  dr|op"),
                  "drop\n\nMarks the connection dropped: closed without a byte. The listener runs "
                  "on to its end.\n\nSee \"Statements\" in the language guide (docs/language.md).",
                  "7:2-7:6", MarkupKind::PlainText},
        HoverCase{"Not", inGate("  if n|ot (conn.ip in office) then drop end"),
                  "**not**\n\n`not X` is true when X is false and false when X is true; X must "
                  "give true or false, as for `if`. It negates the one operand or parenthesised "
                  "group after it: `not conn.ip in office` means `(not conn.ip) in office`; write "
                  "`not (conn.ip in office)`.\n\nSee \"Values and comparisons: the pitfalls\" in "
                  "the language guide (docs/language.md).",
                  "7:5-7:8"},
        HoverCase{"FieldInBrackets", inGate("  if not (conn.po|rt > 1) then drop end"), kPortNote,
                  "7:15-7:19"},
        HoverCase{"ReservedWord", "global a = |while",
                  "**while**\n\nReserved: the language does not use this word, and it cannot be "
                  "a name.",
                  "0:11-0:16"},
        HoverCase{"ListenerName", std::string(kPolicy) + "listener Sec|ond(conn) { drop }",
                  "**listener Second**\n\nListener 2 of 2: it runs for every connection that the "
                  "listeners before it did not decide, in the order written.",
                  "8:9-8:15"},
        HoverCase{"OtherParameter", "listener A(|c) { if c.ip == 1 then drop end }",
                  "**c**\n\nThe connection is always named `conn`: here `c` reads nil.\n\nSee "
                  "\"connection-name\" in the language guide (docs/language.md).",
                  "0:11-0:12"},
        // Columns in UTF-16 code units: "é" is one, "😀" two.
        HoverCase{"AfterNonAscii",
                  "listener A(conn) { y = '\u00e9\U0001F600' if conn.po|rt > 1 then drop end }",
                  kPortNote, "0:37-0:41"},
        HoverCase{"Number", inGate("  y = 4|2"), "", ""},
        HoverCase{"Text", inGate("  y = 'a|b'"), "", ""},
        HoverCase{"Comment", inGate("  // dr|op"), "", ""},
        HoverCase{"Blank", inGate("   |  drop"), "", ""}, HoverCase{"EmptyDocument", "|", "", ""},
        // Documents that do not parse still have words.
        HoverCase{"InABrokenDocument", "listener A(conn) {\n  if conn.po|rt == \n", kPortNote,
                  "1:10-1:14"}),
    CaseName);

// Every section of the guide a hover names is a heading of docs/language.md.
TEST(LspHoverSections, NameHeadingsOfTheGuide) {
  // Reads the guide from the source tree, so renaming a heading there fails this test if a hover
  // still names it.
  std::ifstream guide(QEL_SOURCE_DIR "/docs/language.md");
  ASSERT_TRUE(guide) << "docs/language.md missing";
  std::set<std::string> headings;
  for (std::string line; std::getline(guide, line);) {
    // The two prefixes exclude each other: a line with three number signs has a sign where this
    // one wants a blank. Each heading is therefore stored once, without its prefix.
    if (line.starts_with("## ")) headings.insert(line.substr(3));
    if (line.starts_with("### ")) headings.insert(line.substr(4));
  }
  // A text made to touch many kinds of words, among them a parameter with another name, a member
  // of something other than conn, names that are bound nowhere and a reserved word, so that many
  // different notes are brought up. It is not meant as a sensible policy.
  const std::string words =
      "listener A(c) {\n  if conn.ip in s then accept else drop end\n  l append x.y\n"
      "  l remove new List() and true or false\n  z = nobody while\n}\nglobal g = h\n";
  // Puts the cursor at the very end, so that its line is the number of the last line and can serve
  // as the bound of the loop below.
  const Cursor doc = cursorIn(words + "|");
  std::set<std::string> named;
  for (std::int64_t line = 0; line <= doc.line; ++line) {
    const std::string_view text = LineAt(doc.text, line);
    // Asks at every character of the line, each time in a session of its own. The text is ASCII,
    // so a byte index is also a UTF-16 character.
    for (std::int64_t character = 0; character < static_cast<std::int64_t>(text.size());
         ++character) {
      const Json hover = resultOf(lastAnswer(
          kEveryFeature, doc.text, request("textDocument/hover", positionParams(line, character))));
      if (hover.is_null()) continue;
      const std::string value = hover["contents"]["value"];
      // A note may refer to more than one section, so the search goes on behind each match.
      for (std::size_t see = value.find("See \""); see != std::string::npos;
           see = value.find("See \"", see + 1)) {
        // The marker See " is five characters long, so the name starts at see + 5 and ends before
        // the next quote.
        named.insert(value.substr(see + 5, value.find('"', see + 5) - see - 5));
      }
    }
  }
  // Without a lower bound the test would pass if hovers named no section at all, or if the pattern
  // above no longer matched their wording.
  EXPECT_GE(named.size(), 10u);
  for (const std::string& section : named) EXPECT_TRUE(headings.contains(section)) << section;
}

// Document symbols: nested for a client that takes them, flat otherwise.
TEST(LspDocumentSymbols, HierarchicalAndFlat) {
  const std::string text =
      "@listen 2222\nglobal office = '10.20.0.0/16\n  10.30.0.0/16'\n"
      "listener Gate(conn) {\n  x = conn.port\n  y = x\n  x = 1\n}\nlistener Open(conn) { accept "
      "}\n";
  const std::string symbols = R"({"textDocument":{"uri":"file:///a.qel"}})";
  const std::string body =
      R"({"jsonrpc":"2.0","id":7,"method":"textDocument/documentSymbol","params":)" + symbols + "}";
  // The whole declaration is the range and its name the selection range. Variables are children of
  // their listener. The detail shows the set on one line, with the line feed turned into a blank,
  // which is why three blanks stand between the entries. The kinds are the protocol's: 7 property,
  // 12 function, 13 variable, 14 constant.
  EXPECT_EQ(resultOf(lastAnswer(kEveryFeature, text, body)), Json::parse(R"j([
    {"name":"@listen","kind":7,"detail":"2222",
     "range":{"start":{"line":0,"character":0},"end":{"line":0,"character":12}},
     "selectionRange":{"start":{"line":0,"character":0},"end":{"line":0,"character":7}}},
    {"name":"office","kind":14,"detail":"'10.20.0.0/16   10.30.0.0/16'",
     "range":{"start":{"line":1,"character":0},"end":{"line":2,"character":15}},
     "selectionRange":{"start":{"line":1,"character":7},"end":{"line":1,"character":13}}},
    {"name":"Gate","kind":12,"detail":"(conn)",
     "range":{"start":{"line":3,"character":0},"end":{"line":7,"character":1}},
     "selectionRange":{"start":{"line":3,"character":9},"end":{"line":3,"character":13}},
     "children":[
       {"name":"x","kind":13,
        "range":{"start":{"line":4,"character":2},"end":{"line":4,"character":3}},
        "selectionRange":{"start":{"line":4,"character":2},"end":{"line":4,"character":3}}},
       {"name":"y","kind":13,
        "range":{"start":{"line":5,"character":2},"end":{"line":5,"character":3}},
        "selectionRange":{"start":{"line":5,"character":2},"end":{"line":5,"character":3}}}]
  },
    {"name":"Open","kind":12,"detail":"(conn)",
     "range":{"start":{"line":8,"character":0},"end":{"line":8,"character":30}},
     "selectionRange":{"start":{"line":8,"character":9},"end":{"line":8,"character":13}}}])j"));

  // A client without support for nested symbols gets the same declarations in the protocol's older
  // form, a list of names with locations.
  const std::string flat = declaring(
      kEveryFeature, "textDocument.documentSymbol.hierarchicalDocumentSymbolSupport", "false");
  // Builds the location in this document from two line and character pairs, the end exclusive.
  const auto location = [](int l1, int c1, int l2, int c2) {
    return Json{{"uri", "file:///a.qel"},
                {"range",
                 {{"start", {{"line", l1}, {"character", c1}}},
                  {"end", {{"line", l2}, {"character", c2}}}}}};
  };
  // Nesting is expressed by containerName, which just the variables carry. The order is that of
  // the text, with the variables right after their listener.
  const Json expected = {
      {{"name", "@listen"}, {"kind", 7}, {"location", location(0, 0, 0, 12)}},
      {{"name", "office"}, {"kind", 14}, {"location", location(1, 0, 2, 15)}},
      {{"name", "Gate"}, {"kind", 12}, {"location", location(3, 0, 7, 1)}},
      {{"name", "x"}, {"kind", 13}, {"location", location(4, 2, 4, 3)}, {"containerName", "Gate"}},
      {{"name", "y"}, {"kind", 13}, {"location", location(5, 2, 5, 3)}, {"containerName", "Gate"}},
      {{"name", "Open"}, {"kind", 12}, {"location", location(8, 0, 8, 30)}}};
  EXPECT_EQ(resultOf(lastAnswer(flat, text, body)), expected);
}

// A document that does not parse: what reads as declarations, up to where it
// stops; a listener without its "}" ends where the next declaration starts.
TEST(LspDocumentSymbols, DocumentThatDoesNotParse) {
  const std::string text = "global = 1\nlistener A(conn) {\n  if\nglobal b = \nlistener (\n@type";
  const std::string body =
      R"({"jsonrpc":"2.0","id":7,"method":"textDocument/documentSymbol","params":)"
      R"({"textDocument":{"uri":"file:///a.qel"}}})";
  std::vector<std::string> brief;
  for (const Json& s : resultOf(lastAnswer(kEveryFeature, text, body))) {
    brief.push_back(s["name"].get<std::string>() + " " + s["kind"].dump() + " " +
                    briefRange(s["range"]));
  }
  // Each entry is the name, the kind and the range.
  EXPECT_EQ(brief, (std::vector<std::string>{"A 12 1:0-2:4", "b 14 3:0-3:8", "@type 7 5:0-5:5"}));
  // A document that is not open has none.
  EXPECT_EQ(resultOf(lastAnswer(kEveryFeature, text,
                                R"({"jsonrpc":"2.0","id":7,"method":"textDocument/documentSymbol",)"
                                R"("params":{"textDocument":{"uri":"file:///b.qel"}}})")),
            nullptr);
}

// Definition, references and rename: "LINE:CHAR-LINE:CHAR" of each location
// or edit, in order.
struct NavigationCase {
  // One table for three methods, since they share the way a place is marked and differ in the
  // shape of the result.
  const char* name;
  std::string marked;
  std::string method;
  std::string params;                              // beyond the position
  // Nothing stands for a null result, which is different from an empty list: the place names
  // nothing that can be found or renamed.
  std::optional<std::vector<std::string>> ranges;  // nothing: a null result
};

void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.name; }

class LspNavigation : public ::testing::TestWithParam<NavigationCase> {};

// Recognises the shape of the result by its members: one location for a definition, an edit with
// documentChanges for a rename, and a plain list of locations for references.
TEST_P(LspNavigation, FindsEveryUse) {
  const NavigationCase& c = GetParam();
  const Json result = answerAt(kEveryFeature, c.marked, c.method, c.params);
  if (!c.ranges) {
    EXPECT_EQ(result, nullptr);
    return;
  }
  std::vector<std::string> ranges;
  if (result.is_object() && result.contains("range")) {
    EXPECT_EQ(result["uri"], "file:///a.qel");
    ranges.push_back(briefRange(result["range"]));
  } else if (result.is_object() && result.contains("documentChanges")) {
    // The document version is the one that didOpen sent. An editor can compare it with its own and
    // refuse an edit meant for an older text.
    EXPECT_EQ(result["documentChanges"][0]["textDocument"],
              Json::parse(R"({"uri":"file:///a.qel","version":1})"));
    for (const Json& edit : result["documentChanges"][0]["edits"]) {
      // Adds the new text to the range, so an edit reads "4:2-4:7 low" in the table.
      ranges.push_back(briefRange(edit["range"]) + " " + edit["newText"].get<std::string>());
    }
  } else {
    for (const Json& location : result) {
      EXPECT_EQ(location["uri"], "file:///a.qel");
      ranges.push_back(briefRange(location["range"]));
    }
  }
  EXPECT_EQ(ranges, *c.ranges) << result.dump();
}

// Two listeners: Gate reads the global `limit` before assigning its own.
const char kShadowing[] =
    "global limit = 1024\nglobal allow = '10.0.0.0/8'\n"
    "listener Gate(conn) {\n  if conn.port > limit then drop end\n  limit = 10\n"
    "  if conn.port > limit then drop end\n}\n"
    "listener Other(conn) {\n  if conn.port < limit then accept end\n  n = 1\n  n = n + 1\n}\n";

std::string mark(std::string_view text, std::string_view before, std::size_t nth = 1) {
  // Each round looks for the next occurrence, starting one character behind the previous one; the
  // first starts at 0. With "limit then drop" and nth 2, the mark lands in the second condition of
  // Gate. The text must occur at least that often, because the insertion throws for a position
  // past the end.
  std::size_t at = 0;
  for (std::size_t i = 0; i < nth; ++i) at = text.find(before, i ? at + 1 : 0);
  std::string marked(text);
  // The bar goes in front of the occurrence, so the cursor stands at the first character of the
  // name.
  return marked.insert(at, "|");
}

// These three names are used by several tables below, as the method of a case as well as in the
// expected error messages.
const char kDefinition[] = "textDocument/definition";
const char kReferences[] = "textDocument/references";
const char kRename[] = "textDocument/rename";
// For references the client says whether the defining place should be in the list. The tests ask
// for both.
const char kWithDeclaration[] = R"({"context":{"includeDeclaration":true}})";
const char kWithoutDeclaration[] = R"({"context":{"includeDeclaration":false}})";

// A name means the global up to the listener's own assignment and the variable after it: in Gate
// the limit at 3:17 is the global, and the one at 5:17 is the variable defined at 4:2. In "  if
// conn.port > limit" the name starts at 2 + 3 + 9 + 3 = 17. Renaming the global therefore leaves
// 4:2 and 5:17 alone. Members, conn and listeners are not renamed.
INSTANTIATE_TEST_SUITE_P(
    Variables, LspNavigation,
    ::testing::Values(
        NavigationCase{
            "GlobalRead", mark(kShadowing, "limit then drop"), kDefinition, "{}", {{"0:7-0:12"}}},
        // After the listener's own assignment, `limit` is its variable.
        NavigationCase{"VariableRead",
                       mark(kShadowing, "limit then drop", 2),
                       kDefinition,
                       "{}",
                       {{"4:2-4:7"}}},
        NavigationCase{"VariableAtItsDefinition",
                       mark(kShadowing, "limit = 10\n"),
                       kDefinition,
                       "{}",
                       {{"4:2-4:7"}}},
        NavigationCase{
            "LaterAssignment", mark(kShadowing, "n = n + 1"), kDefinition, "{}", {{"9:2-9:3"}}},
        NavigationCase{
            "ListenerName", mark(kShadowing, "Other"), kDefinition, "{}", {{"7:9-7:14"}}},
        NavigationCase{
            "Conn", mark(kShadowing, "conn.port < limit"), kDefinition, "{}", {{"7:15-7:19"}}},
        NavigationCase{"Field", mark(kShadowing, "port < limit"), kDefinition, "{}", std::nullopt},
        NavigationCase{"Keyword", mark(kShadowing, "drop"), kDefinition, "{}", std::nullopt},
        NavigationCase{"GlobalReferences",
                       mark(kShadowing, "limit = 1024"),
                       kReferences,
                       kWithDeclaration,
                       {{"0:7-0:12", "3:17-3:22", "8:17-8:22"}}},
        NavigationCase{"GlobalReferencesWithoutDeclaration",
                       mark(kShadowing, "limit then accept"),
                       kReferences,
                       kWithoutDeclaration,
                       {{"3:17-3:22", "8:17-8:22"}}},
        NavigationCase{"VariableReferences",
                       mark(kShadowing, "limit then drop", 2),
                       kReferences,
                       kWithDeclaration,
                       {{"4:2-4:7", "5:17-5:22"}}},
        // Later assignments are uses; only the first defines.
        NavigationCase{"LaterAssignmentsAreReferences",
                       mark(kShadowing, "n = 1"),
                       kReferences,
                       kWithoutDeclaration,
                       {{"10:2-10:3", "10:6-10:7"}}},
        NavigationCase{"FieldReferences",
                       mark(kShadowing, "port > limit"),
                       kReferences,
                       kWithDeclaration,
                       {{"3:10-3:14", "5:10-5:14", "8:10-8:14"}}},
        NavigationCase{"ListenerReferences",
                       mark(kShadowing, "Gate"),
                       kReferences,
                       kWithDeclaration,
                       {{"2:9-2:13"}}},
        NavigationCase{"NothingToFind", mark(kShadowing, "1024"), kReferences, kWithDeclaration,
                       std::nullopt},
        NavigationCase{"RenameGlobal",
                       mark(kShadowing, "limit then accept"),
                       kRename,
                       R"({"newName":"ceiling"})",
                       {{"0:7-0:12 ceiling", "3:17-3:22 ceiling", "8:17-8:22 ceiling"}}},
        NavigationCase{"RenameVariable",
                       mark(kShadowing, "limit = 10\n"),
                       kRename,
                       R"({"newName":"low"})",
                       {{"4:2-4:7 low", "5:17-5:22 low"}}},
        NavigationCase{"RenameToItself",
                       mark(kShadowing, "n = 1"),
                       kRename,
                       R"({"newName":"n"})",
                       {{"9:2-9:3 n", "10:2-10:3 n", "10:6-10:7 n"}}},
        NavigationCase{"ConnIsNotRenamed", mark(kShadowing, "conn.port > limit"), kRename,
                       R"({"newName":"c"})", std::nullopt},
        NavigationCase{"FieldIsNotRenamed", mark(kShadowing, "port > limit"), kRename,
                       R"({"newName":"p"})", std::nullopt},
        NavigationCase{"ListenerIsNotRenamed", mark(kShadowing, "Gate"), kRename,
                       R"({"newName":"Door"})", std::nullopt}),
    CaseName);

// A rename to something that is not a free name is refused, with the reason.
struct RefusedRename {
  // The new name is kept as JSON text, so a row controls exactly what is sent, including
  // characters outside ASCII.
  const char* name;
  std::string marked;
  std::string newNameJson;
  std::string message;
};

void PrintTo(const RefusedRename& c, std::ostream* os) { *os << c.name; }

class LspRenameRefused : public ::testing::TestWithParam<RefusedRename> {};

// The code is -32602, JSON-RPC's invalid params, and the message is compared in full because an
// editor may show it to the user as it is.
TEST_P(LspRenameRefused, WithInvalidParams) {
  const RefusedRename& c = GetParam();
  const Json error =
      answerAt(kEveryFeature, c.marked, kRename, R"({"newName":)" + c.newNameJson + "}");
  EXPECT_EQ(error, Json({{"code", -32602}, {"message", c.message}}));
}

// The reasons fall into three groups: words the language reserves or treats specially, texts that
// are not a name, and names already in use. For a global the last group looks into the listeners:
// limit cannot become n, because Other reads the global and has a variable n, so the two would
// merge.
INSTANTIATE_TEST_SUITE_P(
    Names, LspRenameRefused,
    ::testing::Values(
        RefusedRename{"Keyword", mark(kShadowing, "n = 1"), R"("then")",
                      "Cannot rename n to 'then': it is a reserved word"},
        RefusedRename{"OtherReservedWord", mark(kShadowing, "n = 1"), R"("int")",
                      "Cannot rename n to 'int': it is a reserved word"},
        RefusedRename{"Boolean", mark(kShadowing, "n = 1"), R"("true")",
                      "Cannot rename n to 'true': it is a reserved word"},
        RefusedRename{"NotAName", mark(kShadowing, "n = 1"), R"("two words")",
                      "Cannot rename n to 'two words': it is not a name (a letter or _, then "
                      "letters, digits and _)"},
        RefusedRename{"Number", mark(kShadowing, "n = 1"), R"("1n")",
                      "Cannot rename n to '1n': it is not a name (a letter or _, then letters, "
                      "digits and _)"},
        RefusedRename{"Empty", mark(kShadowing, "n = 1"), R"("")",
                      "Cannot rename n to '': it is not a name (a letter or _, then letters, "
                      "digits and _)"},
        RefusedRename{"NonAscii", mark(kShadowing, "n = 1"), "\"n\u00e9\"",
                      "Cannot rename n to 'n\u00e9': it is not a name (a letter or _, then "
                      "letters, digits and _)"},
        RefusedRename{"Conn", mark(kShadowing, "n = 1"), R"("conn")",
                      "Cannot rename n to 'conn': conn is the connection"},
        RefusedRename{"In", mark(kShadowing, "n = 1"), R"("in")",
                      "Cannot rename n to 'in': in would read as the membership operator"},
        // Names that another variable has, or that a listener reads.
        RefusedRename{"AnotherGlobal", mark(kShadowing, "n = 1"), R"("allow")",
                      "Cannot rename n to 'allow': a global has that name"},
        RefusedRename{"AGlobalsOwnListenerVariable", mark(kShadowing, "limit = 1024"), R"("n")",
                      "Cannot rename limit to 'n': listener Other already uses that name"},
        RefusedRename{"AVariableOfTheSameListener", "listener A(conn) {\n  |a = 1\n  b = 2\n}",
                      R"("b")", "Cannot rename a to 'b': listener A already uses that name"},
        RefusedRename{"ANameTheListenerReads",
                      "listener A(conn) {\n  |a = 1\n  if conn.ip in blocked then drop end\n}",
                      R"("blocked")",
                      "Cannot rename a to 'blocked': listener A already uses that name"}),
    CaseName);

// A variable in another listener is another variable: its name is free.
TEST(LspRename, NamesOfOtherListenersAreFree) {
  // Renames the limit that Gate assigns to n, a name that only Other uses. Two edits are expected,
  // the assignment at 4:2 and the read at 5:17.
  const Json edit =
      answerAt(kEveryFeature, mark(kShadowing, "limit = 10\n"), kRename, R"({"newName":"n"})");
  EXPECT_EQ(edit["documentChanges"][0]["edits"].size(), 2u) << edit.dump();
}

// Without documentChanges the edit is a map of changes; prepareRename gives
// the name's range and text, or null where nothing is renamed.
TEST(LspRename, ChangesAndPrepare) {
  // Without support for documentChanges the edit takes the form of a map from URI to edits, which
  // carries no document version.
  const std::string changes =
      declaring(kEveryFeature, "workspace.workspaceEdit.documentChanges", "false");
  EXPECT_EQ(answerAt(changes, "listener A(conn) { |é = 1 }", kRename, R"({"newName":"b"})"),
            nullptr);
  // The emoji in front of the name takes two units, so the first a is at 19 + 4 + 4 + 1 = 28 and
  // the second, ten further on, at 38. In bytes they would be at 30 and 40.
  const Json edit = answerAt(changes, "listener A(conn) { y = '\U0001F600' |a = 1 b = a }", kRename,
                             R"({"newName":"bb"})");
  EXPECT_EQ(edit, Json::parse(R"({"changes":{"file:///a.qel":[
    {"newText":"bb","range":{"start":{"line":0,"character":28},"end":{"line":0,"character":29}}},
    {"newText":"bb","range":{"start":{"line":0,"character":38},"end":{"line":0,"character":39}}}]}})"));
  // The cursor is on a use and not on the assignment, so the range returned has to be that of the
  // word under the cursor, 29 to 30.
  EXPECT_EQ(
      answerAt(kEveryFeature, "listener A(conn) { a = 1 b = |a }", "textDocument/prepareRename"),
      Json::parse(
          R"({"placeholder":"a",)"
          R"("range":{"start":{"line":0,"character":29},"end":{"line":0,"character":30}}})"));
  EXPECT_EQ(answerAt(kEveryFeature, "listener A(conn) { if con|n.ip == 1 then drop end }",
                     "textDocument/prepareRename"),
            nullptr);
  // A client that did not declare prepareSupport does not get it.
  const std::string noPrepare = declaring(kEveryFeature, "textDocument.rename", "{}");
  // Rename itself is still declared here, as an empty object. The request for prepareRename is
  // refused because its own flag is gone.
  EXPECT_EQ(answerAt(noPrepare, "listener A(conn) { a = 1 }", "textDocument/prepareRename"),
            Json({{"code", -32601}, {"message", "Method not found: textDocument/prepareRename"}}));
  // A rename without a new name.
  EXPECT_EQ(answerAt(kEveryFeature, "listener A(conn) { |a = 1 }", kRename),
            Json({{"code", -32602}, {"message", "A rename needs a new name (newName)"}}));
}

// Formatting: one edit replacing the whole text, its end in the client's units.
struct FormattingCase {
  // The capabilities are part of the case because the end of the replaced range depends on the
  // units they settle.
  const char* name;
  std::string text;
  std::string capabilities;
  std::string result;  // JSON
};

void PrintTo(const FormattingCase& c, std::ostream* os) { *os << c.name; }

class LspFormatting : public ::testing::TestWithParam<FormattingCase> {};

// Sends options that ask for tabs of width 4. The expected texts are indented with two blanks all
// the same, so the options do not change the layout.
TEST_P(LspFormatting, ReplacesTheWholeText) {
  const FormattingCase& c = GetParam();
  const Json result = resultOf(lastAnswer(
      c.capabilities, c.text,
      request("textDocument/formatting", R"({"options":{"tabSize":4,"insertSpaces":false}})")));
  // Compares parsed values, so the order of the members does not matter here.
  EXPECT_EQ(result, Json::parse(c.result));
}

// The edit that replaces a text ending at `line`:`character` with `newText`.
std::string wholeEdit(int line, int character, std::string_view newText) {
  // The range starts at the beginning of the document and ends at the given place, which has to be
  // the end of the old text, not of the new one.
  return R"([{"newText":)" + jsonText(newText) +
         R"(,"range":{"start":{"line":0,"character":0},"end":{"line":)" + std::to_string(line) +
         R"(,"character":)" + std::to_string(character) + "}}}]";
}

// The declared features with "general" added, so the columns of these sessions count bytes and
// everything else is as in the UTF-16 sessions.
const std::string kUtf8Features =
    declaring(kEveryFeature, "general.positionEncodings", R"(["utf-8"])");

// A text that is already formatted gives an empty list, and one that does not parse gives null. In
// "global a = 1   // é😀" the last line ends at 12 + 3 + 3 + 1 + 2 = 21 units or at 12 + 3 + 3 + 2
// + 4 = 24 bytes. In CrLf the text ends with a line feed, so its end is at 1:0.
INSTANTIATE_TEST_SUITE_P(
    Documents, LspFormatting,
    ::testing::Values(FormattingCase{"AlreadyFormatted", kPolicy, kEveryFeature, "[]"},
                      FormattingCase{"EmptyDocument", "", kEveryFeature, "[]"},
                      FormattingCase{"Unformatted", "listener A(conn){\ndrop}", kEveryFeature,
                                     wholeEdit(1, 5, "listener A(conn) {\n  drop }\n")},
                      // The end of a last line of non-ASCII text: "é" one code unit, "😀" two.
                      FormattingCase{"EndInUtf16", "global a = 1   // \u00e9\U0001F600",
                                     kEveryFeature,
                                     wholeEdit(0, 21, "global a = 1 // \u00e9\U0001F600\n")},
                      FormattingCase{"EndInUtf8", "global a = 1   // \u00e9\U0001F600",
                                     kUtf8Features,
                                     wholeEdit(0, 24, "global a = 1 // \u00e9\U0001F600\n")},
                      FormattingCase{"CrLf", "global a = 1\r\n", kEveryFeature,
                                     wholeEdit(1, 0, "global a = 1\n")},
                      // A document that does not parse is not formatted, and that is no error.
                      FormattingCase{"DoesNotParse", "listener A(conn) {", kEveryFeature, "null"}),
    CaseName);

// Semantic tokens, decoded: "LINE:CHAR+LENGTH TYPE MODIFIERS..." for each.
std::vector<std::string> decodedTokens(const Json& result) {
  // Must list the types in the order of the legend in kSemanticLegend, because the data holds
  // indexes into it.
  static const std::vector<std::string> types = {"variable", "parameter", "function", "property",
                                                 "operator", "macro",     "regexp"};
  std::vector<std::string> out;
  const Json& data = result.at("data");
  // Each token takes five numbers: the line and the start relative to the token before, then the
  // length, the type and the modifiers.
  EXPECT_EQ(data.size() % 5, 0u);
  std::int64_t line = 0, character = 0;
  // The bound requires all five numbers of a token, so a list cut short is not read past its end;
  // the check above has already reported it.
  for (std::size_t i = 0; i + 4 < data.size(); i += 5) {
    const std::int64_t deltaLine = data[i], deltaStart = data[i + 1];
    // The start is relative to the previous token while the line stays the same, and counts from
    // the line's beginning when it changes. In kPolicy, "1:7+6" followed by "1:16+14" is sent with
    // a line step of 0 and a start step of 9.
    character = deltaLine ? deltaStart : character + deltaStart;
    line += deltaLine;
    std::string token = std::to_string(line) + ":" + std::to_string(character) + "+" +
                        data[i + 2].dump() + " " + types.at(data[i + 3].get<std::size_t>());
    const auto modifiers = data[i + 4].get<unsigned>();
    // The modifiers are a set of bits in the order of the legend: bit 0 is "declaration" and bit 1
    // "readonly". A value of 3 gives both, as for a global where it is bound.
    if (modifiers & 1) token += " declaration";
    if (modifiers & 2) token += " readonly";
    out.push_back(token);
  }
  return out;
}

struct TokensCase {
  // The tokens are written in the decoded form, with absolute places, so a row can be checked
  // against the text by counting.
  const char* name;
  std::string text;
  std::vector<std::string> tokens;
  // Set for the case whose columns and lengths are in bytes; the other sessions use UTF-16.
  bool utf8 = false;
};

void PrintTo(const TokensCase& c, std::ostream* os) { *os << c.name; }

class LspSemanticTokens : public ::testing::TestWithParam<TokensCase> {};

// The request needs no params beyond the document, which request() adds.
TEST_P(LspSemanticTokens, WhatAGrammarCannotTell) {
  const TokensCase& c = GetParam();
  const Json result =
      resultOf(lastAnswer(c.utf8 ? kUtf8Features : std::string(kEveryFeature), c.text,
                          request("textDocument/semanticTokens/full", "{}")));
  EXPECT_EQ(decodedTokens(result), c.tokens) << result.dump();
}

// In "if in in '22'" the first in is a variable at 29, the second the operator at 32, and the text
// after it a set. In SetOverLines one literal gives two tokens: 11 characters without the carriage
// return, then 14 from the start of the next line. In DoesNotParse the final in has nothing behind
// it and is shown as a variable.
INSTANTIATE_TEST_SUITE_P(
    Documents, LspSemanticTokens,
    ::testing::Values(
        TokensCase{"Policy",
                   kPolicy,
                   {"0:0+7 macro", "1:7+6 variable declaration readonly", "1:16+14 regexp",
                    "2:7+4 variable declaration readonly", "3:9+4 function declaration",
                    "3:14+4 parameter declaration", "4:2+1 variable declaration", "4:6+4 parameter",
                    "4:11+4 property", "5:5+4 parameter", "5:10+2 property", "5:13+2 operator",
                    "5:16+6 variable readonly", "6:2+4 variable readonly", "6:14+1 variable"}},
        // `in` the operator and `in` the name; a text after it is a set.
        TokensCase{
            "InTwoWays",
            "listener A(conn) { in = 1 if in in '22' then drop end }",
            {"0:9+1 function declaration", "0:11+4 parameter declaration",
             "0:19+2 variable declaration", "0:29+2 variable", "0:32+2 operator", "0:35+4 regexp"}},
        // A global that `in` tests is a set where it is bound, one token per line.
        TokensCase{
            "SetOverLines",
            "global s = '10.0.0.0/8\r\n  10.1.0.0/16'\nlistener A(conn) { if conn.ip in s then "
            "drop end }",
            {"0:7+1 variable declaration readonly", "0:11+11 regexp", "1:0+14 regexp",
             "2:9+1 function declaration", "2:11+4 parameter declaration", "2:22+4 parameter",
             "2:27+2 property", "2:30+2 operator", "2:33+1 variable readonly"}},
        TokensCase{
            "NonAsciiInUtf16",
            "listener A(conn) { x = '\u00e9\U0001F600' if conn.ip in '\u00e9' then drop end }",
            {"0:9+1 function declaration", "0:11+4 parameter declaration",
             "0:19+1 variable declaration", "0:32+4 parameter", "0:37+2 property",
             "0:40+2 operator", "0:43+3 regexp"}},
        TokensCase{
            "NonAsciiInUtf8",
            "listener A(conn) { x = '\u00e9\U0001F600' if conn.ip in '\u00e9' then drop end }",
            {"0:9+1 function declaration", "0:11+4 parameter declaration",
             "0:19+1 variable declaration", "0:35+4 parameter", "0:40+2 property",
             "0:43+2 operator", "0:46+4 regexp"},
            true},
        TokensCase{"DoesNotParse",
                   "@type\nlistener A(conn) {\n  if x in\n",
                   // Nothing after `in`: it is a name, as the parser would read it.
                   {"0:0+5 macro", "1:9+1 function declaration", "1:11+4 parameter declaration",
                    "2:5+1 variable", "2:7+2 variable"}},
        // Brackets and `not` are the grammar's; what stands inside them keeps its role.
        TokensCase{
            "BracketsAndNot",
            "global o = '10.0.0.0/8'\n"
            "listener A(conn) { if not (conn.ip in o) or 22 < (conn.port) then drop end }",
            {"0:7+1 variable declaration readonly", "0:11+12 regexp", "1:9+1 function declaration",
             "1:11+4 parameter declaration", "1:27+4 parameter", "1:32+2 property",
             "1:35+2 operator", "1:38+1 variable readonly", "1:50+4 parameter", "1:55+4 property"}},
        TokensCase{"InBeforeABracket",
                   "listener A(conn) { x = 1 in ('22') }",
                   {"0:9+1 function declaration", "0:11+4 parameter declaration",
                    "0:19+1 variable declaration", "0:25+2 operator", "0:29+4 regexp"}},
        TokensCase{"Empty", "", {}}),
    CaseName);

// Positions no editor sends, or that fall past the text, are clamped: a
// line past the last is the end of the text, a character past its line's
// end the line's end; a negative line names no place. Every method answers,
// and as it would at the clamped place.
TEST(LspOddPositions, ClampedToTheText) {
  const std::string text = "global a = 1\nlistener A(conn) { b = a '\u00e9\U0001F600' }";
  const std::string methods[] = {"textDocument/completion", "textDocument/hover",
                                 "textDocument/definition", "textDocument/references",
                                 "textDocument/rename",     "textDocument/prepareRename"};
  struct Odd {
    // The position is kept as JSON text because some of the numbers are at the edge of what a
    // signed 64-bit integer holds.
    std::string position;
    std::string same;  // a position that names the same place, or "" for none
  };
  // Each row names the place that the odd position should come down to. Lines past the last one
  // lead to the end of the text, so their own character is not used. Character 28 is the second
  // half of the emoji and goes back to 27.
  const Odd odds[] = {
      {R"({"line":1000000000000,"character":5})", R"({"line":1,"character":32})"},
      {R"({"line":9223372036854775807,"character":9223372036854775807})",
       R"({"line":1,"character":32})"},
      {R"({"line":0,"character":1000000000000})", R"({"line":0,"character":12})"},
      {R"({"line":0,"character":-3})", R"({"line":0,"character":0})"},
      {R"({"line":1,"character":28})", R"({"line":1,"character":27})"},  // inside "😀"
      {R"({"line":-1,"character":0})", ""},
      {R"({"line":-9223372036854775807,"character":-1})", ""},
  };
  for (const std::string& method : methods) {
    for (const Odd& odd : odds) {
      SCOPED_TRACE(method + " at " + odd.position);
      // Sends a new name and a context to every method, so one set of params serves them all.
      const auto ask = [&](const std::string& position) {
        return resultOf(lastAnswer(
            kEveryFeature, text,
            request(method, R"({"newName":"c","context":{"includeDeclaration":true},"position":)" +
                                position + "}")));
      };
      const Json answer = ask(odd.position);
      if (!odd.same.empty()) {
        // Compares with the answer at the proper place instead of a fixed result, so the test
        // needs no expectation for each pair of method and position.
        EXPECT_EQ(answer, ask(odd.same));
      } else if (method == "textDocument/completion") {
        // Completion has an answer without a place, the full list of keywords that other clients
        // get too; the other methods give null.
        EXPECT_EQ(answer.size(), 31u);  // no place: the list of every client
      } else {
        EXPECT_EQ(answer, nullptr);
      }
    }
  }
}

// Params that are missing or of the wrong kind: the error InvalidParams,
// naming the member, for the methods a client declares; a document that is
// not open or a negative line are well formed, and answered null.
struct BadParams {
  // The capabilities are part of the case so that one row can leave the method undeclared.
  const char* name;
  std::string method;
  // Kept as text because several rows need params of the wrong kind, or none at all, which
  // request() cannot produce.
  std::string params;  // JSON text; empty for no params member
  std::string answer;  // the result, or the error, as JSON text
  std::string capabilities = kEveryFeature;
};

void PrintTo(const BadParams& c, std::ostream* os) { *os << c.name; }

class LspBadParams : public ::testing::TestWithParam<BadParams> {};

TEST_P(LspBadParams, RefusedByTheBinder) {
  const BadParams& c = GetParam();
  // Puts the body together by hand for that reason. The id is 7, as in request(), although
  // resultOf does not look at it.
  std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + c.method + '"';
  if (!c.params.empty()) body += R"(,"params":)" + c.params;
  body += '}';
  // The document that is open in each of these sessions is kPolicy, so the positions refer to its
  // lines.
  EXPECT_EQ(resultOf(lastAnswer(c.capabilities, kPolicy, body)), Json::parse(c.answer));
}

std::string invalidParams(std::string_view message) {
  // -32602 is JSON-RPC's code for invalid params. The message names the member at fault, so it can
  // be compared as a whole.
  return Json{{"code", -32602}, {"message", message}}.dump();
}

const std::string kUriNotText = invalidParams("Invalid params: textDocument.uri must be a string");
const std::string kLineNotInteger =
    invalidParams("Invalid params: position.line must be an integer");
const std::string kNoNewName = invalidParams("A rename needs a new name (newName)");
// A member without the braces around it, to be placed inside an object that the caller opens and
// closes.
const char kDocA[] = R"("textDocument":{"uri":"file:///a.qel"})";
// An object that is left open on purpose: a row adds further members, or just the closing brace.
// The place 4:2 is the x that kPolicy assigns.
const std::string kAtX = std::string("{") + kDocA + R"(,"position":{"line":4,"character":2})";

INSTANTIATE_TEST_SUITE_P(
    Requests, LspBadParams,
    ::testing::Values(
        BadParams{"NoParams", kDefinition, "", kUriNotText},
        BadParams{"ParamsNull", kDefinition, "null", kUriNotText},
        BadParams{"ParamsArray", kReferences, "[1]", kUriNotText},
        BadParams{"TextDocumentNotObject", "textDocument/prepareRename",
                  R"({"textDocument":"file:///a.qel","position":{"line":4,"character":2}})",
                  kUriNotText},
        BadParams{"UriNotText", kDefinition,
                  R"({"textDocument":{"uri":7},"position":{"line":4,"character":2}})", kUriNotText},
        BadParams{"NoPosition", kDefinition, std::string("{") + kDocA + "}", kLineNotInteger},
        BadParams{"LineNotInteger", kReferences,
                  std::string("{") + kDocA + R"(,"position":{"line":"4","character":2}})",
                  kLineNotInteger},
        BadParams{"CharacterNotInteger", "textDocument/prepareRename",
                  std::string("{") + kDocA + R"(,"position":{"line":4,"character":2.5}})",
                  invalidParams("Invalid params: position.character must be an integer")},
        BadParams{
            "LinePast64Bits", kDefinition,
            std::string("{") + kDocA + R"(,"position":{"line":9223372036854775808,"character":0}})",
            invalidParams("Invalid params: position.line is out of range")},
        // A rename's new name is read first, as it always was.
        BadParams{"RenameWithoutAnything", kRename, "", kNoNewName},
        BadParams{"NewNameNotText", kRename, kAtX + R"(,"newName":7})", kNoNewName},
        BadParams{"RenameWithoutPosition", kRename, std::string("{") + kDocA + R"(,"newName":"y"})",
                  kLineNotInteger},
        BadParams{"SymbolsWithoutTextDocument", "textDocument/documentSymbol",
                  R"({"uri":"file:///a.qel"})", kUriNotText},
        BadParams{"FormattingUriNotText", "textDocument/formatting",
                  R"({"textDocument":{"uri":null},"options":{"tabSize":2,"insertSpaces":true}})",
                  kUriNotText},
        BadParams{"TokensParamsNull", "textDocument/semanticTokens/full", "null", kUriNotText},
        // Well formed: null, as before.
        BadParams{"DocumentNotOpen", kDefinition,
                  R"({"textDocument":{"uri":"file:///b.qel"},"position":{"line":4,"character":2}})",
                  "null"},
        BadParams{"NegativeLine", kReferences,
                  std::string("{") + kDocA + R"(,"position":{"line":-1,"character":2}})", "null"},
        BadParams{"SymbolsOfADocumentNotOpen", "textDocument/documentSymbol",
                  R"({"textDocument":{"uri":"file:///b.qel"}})", "null"},
        // Members the server has always read as false when missing: no error.
        BadParams{"ReferencesWithoutContext", kReferences, kAtX + "}",
                  R"([{"uri":"file:///a.qel","range":{"start":{"line":6,"character":14},)"
                  R"("end":{"line":6,"character":15}}}])"},
        // The capability is looked at before the params.
        BadParams{
            "UndeclaredMethod", kDefinition, "null",
            Json{{"code", -32601}, {"message", "Method not found: textDocument/definition"}}.dump(),
            "{}"}),
    CaseName);

// Completion and hover have a plain form, offered to every client: params
// that name no place get it, whatever is wrong with them.
TEST(LspPlainForms, ForParamsThatNameNoPlace) {
  // From no params at all to an object whose members have the wrong types. An empty text stands
  // for leaving the member out.
  for (const char* params :
       {"", "null", R"({"position":"x"})", R"({"textDocument":{"uri":1},"position":{}})"}) {
    SCOPED_TRACE(params);
    // The features are declared in one session and not in the other. The expected answers are the
    // same, because without a place there is no context to use.
    for (const char* capabilities : {kEveryFeature, "{}"}) {
      const auto ask = [&](std::string_view method) {
        std::string body = R"({"jsonrpc":"2.0","id":7,"method":")" + std::string(method) + '"';
        if (*params) body += R"(,"params":)" + std::string(params);
        return resultOf(lastAnswer(capabilities, kPolicy, body + '}'));
      };
      // The counterpart to the table above: where the declared methods answer such params with an
      // error, these two answer with what they have for any client.
      EXPECT_EQ(ask("textDocument/completion").size(), 31u);
      EXPECT_EQ(ask("textDocument/hover"), nullptr);
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile streams.

TEST(LspHostile, HugeLengthThenEndOfInput) {
  // Announces 10^15 bytes and sends a few. The input ends within the body, so nothing is answered,
  // and the limit of 1 MiB on the largest allocation shows that no buffer of the announced size
  // was asked for.
  const auto [output, largest] =
      serveMeasured("Content-Length: 1000000000000000\r\n\r\n{\"jsonrpc\":\"2.0\"");
  EXPECT_EQ(output, "");
  EXPECT_LT(largest, 1u << 20);
}

// A hover request padded with blanks to `bodyBytes`, then the request with id 2.
std::string paddedHoverThenHover2(std::size_t bodyBytes) {
  // The body must be at least as long as kHover1, 140 bytes, since the padding below is an
  // unsigned difference.
  std::string input = "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
  input.reserve(input.size() + bodyBytes + 200);
  input += kHover1;
  // Blanks after the closing brace are still valid JSON, so the padded request has the same
  // meaning as the short one. Whether it is answered then depends on its size alone.
  input.append(bodyBytes - kHover1.size(), ' ');
  input += framed(kHover2);
  return input;
}

TEST(LspHostile, BodyPastTheLimitIsSkippedInStep) {
  const auto [output, largest] =
      serveMeasured(paddedHoverThenHover2(static_cast<std::size_t>(kMaxBody) + 1));
  // One byte past the limit the body must be passed over in small pieces. The second check shows
  // that exactly the announced number of bytes was skipped, as the next request is found and
  // answered.
  EXPECT_LT(largest, 1u << 20);
  EXPECT_EQ(output, kAnswer2);
}

TEST(LspHostile, BodyAtTheLimitIsRead) {
  // The other side of the boundary: a body of exactly kMaxBody bytes is read and answered.
  // Together with the test before, this pins the limit to the byte.
  EXPECT_EQ(serve(paddedHoverThenHover2(static_cast<std::size_t>(kMaxBody))), kAnswer1 + kAnswer2);
}

TEST(LspHostile, TenMegabytesOfGarbage) {
  std::mt19937 rng(7);
  std::string input(10u << 20, '\0');
  for (char& c : input) c = static_cast<char>(rng());
  // Two line ends close whatever header the random bytes left open. The proper message then starts
  // at the beginning of a header.
  input += "\r\n\r\n" + framed(kHover1);
  EXPECT_EQ(serve(input), kAnswer1);
}

TEST(LspHostile, TenMegabyteHeaderLine) {
  // A single line of 10 MiB without a line end in it. The reader has to throw it away as it goes,
  // which the bound on the largest allocation shows, and then find the empty line behind it.
  const auto [output, largest] =
      serveMeasured(std::string(10u << 20, 'x') + "\r\n\r\n" + framed(kHover1));
  EXPECT_LT(largest, 1u << 20);
  EXPECT_EQ(output, kAnswer1);
}

TEST(LspHostile, MillionOpenBrackets) {
  // Brackets that are not closed are malformed JSON at any depth. The body is dropped, the process
  // survives it, and the next message is answered.
  EXPECT_EQ(serve(framed(std::string(1'000'000, '[')) + framed(kHover1)), kAnswer1);
}

// A message nested deeper than the decoder's limit is dropped like any
// malformed one (decoding it would cost many times its size); one at the
// limit is answered.
TEST(LspHostile, MillionDeepParams) {
  // Unlike the test before, these brackets are balanced, so the body is valid JSON apart from its
  // depth.
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":)" +
                           std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  EXPECT_EQ(serve(framed(body) + framed(kHover2)), kAnswer2);
}

TEST(LspHostile, DeepIds) {
  // 1023 arrays inside the object of the body make 1024 levels. The id has to come back whole, so
  // writing it needs to cope with the same depth as reading it.
  const std::string deepest =
      std::string(1023, '[') + std::string(1023, ']');  // 1024 with the body
  EXPECT_EQ(serve(framed(hover(deepest))), hoverAnswer(deepest));
  // The same place in the message, but far too deep. The request is dropped as a whole, without an
  // error response, and the stream goes on.
  const std::string tooDeep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_EQ(serve(framed(hover(tooDeep)) + framed(kHover2)), kAnswer2);
}

// Deep documents end in a diagnostic, not in a crash: nested ifs past the
// parser's limit are reported at the first "if" too deep, and a long flat
// expression parses.
TEST(LspHostile, DeeplyNestedDocuments) {
  std::string nested = "listener A(c) {\n";
  for (int i = 0; i < 100'000; ++i) nested += "if a then ";  // 10 bytes each
  nested += "drop\n}\n";
  std::string chain = "listener A(c) {\n";
  // An if in an else branch counts towards the nesting as well. Here each step takes 20 bytes, so
  // the first one too deep is at 20 times the limit.
  for (int i = 0; i < 1'000'000; ++i) chain += "if a then drop else ";  // 20 bytes each
  chain += "accept end\n}\n";
  std::string sum = "global g = a";
  // A long sum is a chain and not a nesting that the limit counts, so this document has to parse
  // without an error, however many terms it has.
  for (int i = 0; i < 1'000'000; ++i) sum += " + a";
  // Taken from the parser instead of being repeated here, so the expected columns follow when the
  // limit changes.
  const int limit = parser::kMaxIfNesting;
  EXPECT_EQ(serve(framed(didOpen(nested)) + framed(didOpen(chain)) + framed(didOpen(sum)) +
                  framed(kHover1)),
            publish(kUriA, oneError(1, 10 * limit, R"("nesting too deep")")) +
                publish(kUriA, oneError(1, 20 * limit, R"("nesting too deep")")) +
                publish(kUriA, kNoErrors) + kAnswer1);
}

// Roughly 50 MB of listeners; a didOpen of it, then a didChange with an error
// near the end.
TEST(LspHostile, FiftyMegabyteDocument) {
  const std::string block =
      "listener L(conn) {\n  if conn.port == 22 then drop else accept end\n}\n";
  // Rounds up, so the text reaches at least 50 MiB. Each block has three lines, which gives the
  // line numbers further down.
  const std::size_t blocks = (50u << 20) / block.size() + 1;
  std::string text;
  text.reserve(blocks * block.size() + 64);
  for (std::size_t i = 0; i < blocks; ++i) text += block;
  // Built before the faulty listener is added, so the first message holds the clean text and the
  // second the one with the error.
  const std::string open = didOpen(text, "file:///big.qel");
  text += "listener Z(conn) {\n  accept !\n}\n";  // "!" at line 3 * blocks + 2, column 10
  const std::string change = didChange(text, "file:///big.qel");
  // Gives up the large text before serving, as both messages have their own copy by now. The
  // request to shrink is not binding, but clear alone would keep the memory.
  text.clear();
  text.shrink_to_fit();
  EXPECT_EQ(
      serve(framed(open) + framed(change)),
      publish(R"("file:///big.qel")", kNoErrors) +
          publish(R"("file:///big.qel")", oneError(static_cast<int>(3 * blocks + 1), 9,
                                                   R"("unexpected token in expression: !")")));
}

// ---------------------------------------------------------------------------
// `qel lsp` as a process.

TEST(LspProcess, AnswersOnStandardOutput) {
  const std::string input =
      framed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") +
      framed(didOpen("listener A(conn) {\n  if conn.port == 22 drop\n}\n", "file:///x.qel"));
  // Runs the built program with the messages as its standard input. The output has to be the bare
  // protocol, with nothing before or between the messages.
  const testing::ProcessResult r = testing::runQel({"lsp"}, input);
  EXPECT_EQ(r.out, framed(R"({"id":1,"jsonrpc":"2.0","result":)"s + kCapabilities + "}") +
                       publish(R"("file:///x.qel")",
                               oneError(1, 21, R"("expected value 'then', got 'drop'")")));
  // Standard error has to stay empty: a clean session logs nothing, and the parse error belongs in
  // the diagnostics.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_FALSE(r.timedOut);
}

// Hostile bodies cost memory in proportion to their size, with a small
// factor: under a 512 MiB address-space limit the server reads a 20 MB body
// of open brackets and an 8 MB document of one long sum, and still answers.
// A session with checks may find the document too large to check in that
// memory: it then says so on standard error, publishes the parse error
// alone, and goes on.
TEST(LspProcess, MemoryStaysProportionalToTheInput) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  // Grows by four bytes at a time to about 8 MiB, all in one expression. The listener makes no
  // decision, which the checker reports as "no-decision" when it gets to run.
  std::string sum = "listener A(conn) { x = 1";
  while (sum.size() < (8u << 20)) sum += " + 1";
  sum += " }";
  // The text goes into the JSON string as it is, because it has no character that needs an escape.
  const std::string open =
      R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///a.qel","text":")" +
      sum + R"("}}})";
  // The message is expected to give the size of the document in bytes, which is the size of the
  // text before framing.
  const std::string notChecked = "Diagnostics: out of memory checking a document of " +
                                 std::to_string(sum.size()) +
                                 " bytes; only its parse error is published";
  for (const bool checks : {false, true}) {
    SCOPED_TRACE(checks ? "with checks" : "without checks");
    // The brackets come first, so the document and the hover request also show that the server
    // recovered from them. The input goes through a file, which the shell below connects to the
    // server's standard input.
    testing::TempFile input((checks ? framed(initialize(kDeclaresDiagnostics)) : "") +
                            framed(std::string(20u << 20, '[')) + framed(open) + framed(kHover1));
    // The limit is 512 MiB of address space. With exec the shell is replaced, so the exit status
    // is that of the program and not one passed on by the shell.
    const testing::ProcessResult r = testing::runProcess(
        {"/bin/sh", "-c",
         "exec /usr/bin/prlimit --as=536870912 -- " QEL_BINARY " lsp < '" + input.path() + "'"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The last message of the input is the hover request, so its answer at the very end shows that
    // the server got through everything before it.
    EXPECT_TRUE(r.out.ends_with(kAnswer1));
    const std::vector<std::string> logged = splitLines(r.err);
    // Two outcomes are accepted for a session with checks, told apart by the log. One logged line
    // means the document was not checked, and the list is empty as the text parses; no line means
    // it was checked, and its finding must be there.
    if (!checks || logged.size() == 1) {
      EXPECT_NE(r.out.find(R"("diagnostics":[])"), std::string::npos);
    } else {
      EXPECT_NE(r.out.find(R"("code":"no-decision")"), std::string::npos);
    }
    // The one permitted line has to be the message about this document's size. In every other case
    // nothing may be logged.
    if (checks && logged.size() == 1) {
      EXPECT_TRUE(isLogLine(logged[0], notChecked)) << logged[0];
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
#endif
}

// "exit" ends the process while its input is still open, as an editor
// leaves it: with status 0 after a "shutdown" and 1 without.
TEST(LspProcess, ExitEndsTheProcessWhileItsInputIsOpen) {
  // An array and not a pointer to a literal, because mkdtemp writes the name it chose over the
  // last six characters.
  char dir[] = "/tmp/qel-lsp-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/in";
  // A named pipe gives the server an input that stays open after the messages, which a file cannot
  // do. Just the owner may open it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool shutdownFirst : {true, false}) {
    SCOPED_TRACE(shutdownFirst ? "after shutdown" : "without shutdown");
    // Held open for reading and writing, so that the server's open does not
    // wait for a writer and its input never ends.
    const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    testing::ServerProcess server({QEL_BINARY, "lsp"},
                                  testing::ServerProcess::Options{.stdinPath = fifo});
    // The two rounds differ in this prefix alone. The messages are short enough for the pipe's
    // buffer, so the write below completes without waiting for the server to read.
    const std::string messages = (shutdownFirst ? kShutdown : "") + kExit;
    ASSERT_EQ(write(input, messages.data(), messages.size()),
              static_cast<ssize_t>(messages.size()));
    // The input is still open while this waits, so the server can only have ended because of the
    // "exit". A server that waited for the end of its input would run into the ten seconds.
    EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)),
              std::optional<int>(shutdownFirst ? 0 : 1));
    EXPECT_EQ(server.out(), shutdownFirst ? kShutdownAnswer : "");
    EXPECT_EQ(server.err(), "");
    // Closes this round's end of the pipe, so anything left in it is gone before the next round
    // opens it anew.
    close(input);
  }
  // The pipe has to go first, since rmdir removes empty directories only.
  unlink(fifo.c_str());
  rmdir(dir);
}

TEST(LspProcess, EmptyInputEndsAtOnce) {
  // An empty input is a normal end: no output, no complaint and status 0, the same as when the
  // input ends after complete messages.
  const testing::ProcessResult r = testing::runQel({"lsp"}, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// A standard input that can never be read (a directory) is logged once and ends the server with
// status 1, instead of being retried for ever.
TEST(LspProcess, PermanentReadErrorEndsTheServer) {
  // The root directory as standard input: it can be opened, but each read from it fails. The
  // failure does not go away on a retry, unlike the ones the scripted input produces.
  testing::ServerProcess server({QEL_BINARY, "lsp"}, "/");
  EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)), std::optional<int>(1));
  const std::vector<std::string> lines = splitLines(server.err());
  // Exactly one line. A server that retried would fill the log until the wait above gives up.
  ASSERT_EQ(lines.size(), 1u) << server.err();
  EXPECT_TRUE(isLogLine(lines[0], "Error reading header: Is a directory")) << lines[0];
  EXPECT_EQ(server.out(), "");
  // Started without a standard input at all, it reads /dev/null in its place:
  // an empty input, which ends the server at once and normally.
  testing::ServerProcess closed({QEL_BINARY, "lsp"},
                                testing::ServerProcess::Options{.closeStandard = true});
  // Status 0, not 1: an absent input is treated as an empty one and not as an input that cannot be
  // read.
  EXPECT_EQ(closed.waitForExit(std::chrono::seconds(10)), std::optional<int>(0));
}

// An editor that closes its end early: the server's writes fail, but no
// signal ends it; it reads on to the end of its input and exits 0.
TEST(LspProcess, ClientClosingItsEndDoesNotKillTheServer) {
  int out[2];
  // With O_CLOEXEC neither end is inherited by the child as it stands; it gets the write end
  // through stdoutFd.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);  // nobody will ever read the answers
  testing::TempFile input(framed(kHover1) + framed(kHover2));
  // The answers go to a pipe that has no reader, so writing to it fails with EPIPE and raises
  // SIGPIPE, whose default action would end the process.
  testing::ServerProcess server(
      {QEL_BINARY, "lsp"},
      testing::ServerProcess::Options{.stdinPath = input.path(), .stdoutFd = out[1]});
  // The test's own copy is no longer needed once the server has been started with the descriptor
  // as its output.
  close(out[1]);
  // A death by signal could not give this status. Two requests are sent, so the server also has to
  // carry on after the first failed write.
  EXPECT_EQ(server.waitForExit(std::chrono::seconds(10)), std::optional<int>(0));
}

}  // namespace
}  // namespace qel::lsp
