// Script values and the List: equality across kinds, text storage surviving
// copies and moves, Append/Remove, shared ownership and concurrent changes.
#include "stdlib/value.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "stdlib/collections.hpp"
#include "stdlib/object.hpp"

namespace qel::stdlib {
namespace {

// A stand-in for the runtime's connection record that reports its destruction.
class FakeConn final : public Object {
 public:
  // The flag is borrowed, so it has to outlive the object; callers that don't track destruction
  // leave it null.
  explicit FakeConn(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~FakeConn() override {
    // Runs when the last reference is dropped, so a test can read its flag to see exactly when
    // that happened.
    if (destroyed_) *destroyed_ = true;
  }

 private:
  bool* destroyed_;
};

// One value as "kind:contents", so lists of values compare and print readably.
std::string describe(const Value& v) {
  // Conn, List and Set give their kind alone, so two different Lists both read "list"; tests that
  // care which object they hold compare the Values themselves.
  switch (v.kind()) {
    case Kind::Nil:
      return "nil";
    case Kind::Text:
      return "text:" + std::string(v.text());
    case Kind::Integer:
      // The prefix keeps kinds apart: Integer 1 gives "int:1" while Text "1" gives "text:1".
      return "int:" + std::to_string(v.integer());
    case Kind::Boolean:
      return v.boolean() ? "bool:true" : "bool:false";
    case Kind::Conn:
      return "conn";
    case Kind::List:
      return "list";
    case Kind::Set:
      return "set";
  }
  // An enum variable can hold a number that no enumerator has, and running off the end of a
  // non-void function would be undefined.
  return "?";
}

// Keeps order and duplicates, so comparing the result with an expected list checks positions as
// well as contents.
std::vector<std::string> describeAll(const std::vector<Value>& values) {
  std::vector<std::string> out;
  for (const Value& v : values) out.push_back(describe(v));
  return out;
}

// ---------------------------------------------------------------------------
// Equality

struct EqualityCase {
  const char* name;
  // A function instead of a finished pair: the Values are built when the test runs, and one call
  // can make both sides refer to the same object.
  std::function<std::pair<Value, Value>()> make;
  bool equal;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }

class ValueEquality : public ::testing::TestWithParam<EqualityCase> {};

// Both operand orders are checked, because a comparison that branches on the left side's kind
// could answer differently when the sides are swapped.
TEST_P(ValueEquality, ComparesBothWays) {
  auto [a, b] = GetParam().make();
  EXPECT_EQ(a == b, GetParam().equal) << describe(a) << " vs " << describe(b);
  EXPECT_EQ(b == a, GetParam().equal) << describe(b) << " vs " << describe(a);
}

// Takes its arguments by value, so a case may pass the same Value twice and get two handles to one
// object.
std::pair<Value, Value> pair(Value a, Value b) { return {std::move(a), std::move(b)}; }

// Two cases change one byte, the final "3" to "4" or the first "a" to "A", and keep the length at
// 30, so a comparison of lengths alone would wrongly call them equal.
const std::string kLong30 = "abcdefghijklmnopqrstuvwxyz0123";  // 30 bytes, stored out of line
const std::string k22(22, 'x');                                // the longest inline text
// One byte longer than `k22` and otherwise the same, so comparing the two crosses the storage
// boundary with a text and its own prefix.
const std::string k23(23, 'x');                                // the shortest out-of-line text

// The expected rules: different kinds are unequal even when they look alike, texts compare by
// length and bytes, Lists and connections by identity. Texts with a NUL inside pass an explicit
// length, since a std::string built from a bare literal would stop at the NUL and "a\0b" and
// "a\0c" would both become "a".
const EqualityCase kEqualityCases[] = {
    {"NilNil", [] { return pair(Value::Nil(), Value::Nil()); }, true},
    {"NilVsEmptyText", [] { return pair(Value::Nil(), Value::Text("")); }, false},
    {"NilVsIntegerZero", [] { return pair(Value::Nil(), Value::Integer(0)); }, false},
    {"NilVsFalse", [] { return pair(Value::Nil(), Value::Boolean(false)); }, false},
    {"EmptyTexts", [] { return pair(Value::Text(""), Value::Text("")); }, true},
    {"SameText", [] { return pair(Value::Text("10.0.0.1"), Value::Text("10.0.0.1")); }, true},
    {"DifferentText", [] { return pair(Value::Text("10.0.0.1"), Value::Text("10.0.0.2")); }, false},
    {"TextIsPrefix", [] { return pair(Value::Text("ab"), Value::Text("abc")); }, false},
    {"TextCaseMatters", [] { return pair(Value::Text("Admin"), Value::Text("admin")); }, false},
    {"TextWithNulSame",
     [] { return pair(Value::Text(std::string("a\0b", 3)), Value::Text(std::string("a\0b", 3))); },
     true},
    {"TextWithNulDiffersAfterNul",
     [] { return pair(Value::Text(std::string("a\0b", 3)), Value::Text(std::string("a\0c", 3))); },
     false},
    {"TextVsTextWithTrailingNul",
     [] { return pair(Value::Text("a"), Value::Text(std::string("a\0", 2))); }, false},
    {"LongTextsSame", [] { return pair(Value::Text(kLong30), Value::Text(kLong30)); }, true},
    {"LongTextsDifferInLastByte",
     [] { return pair(Value::Text(kLong30), Value::Text(kLong30.substr(0, 29) + "4")); }, false},
    {"LongTextsDifferInFirstByte",
     [] { return pair(Value::Text(kLong30), Value::Text("A" + kLong30.substr(1))); }, false},
    {"InlineLimitSame", [] { return pair(Value::Text(k22), Value::Text(k22)); }, true},
    {"InlineVsOutOfLine", [] { return pair(Value::Text(k22), Value::Text(k23)); }, false},
    {"OutOfLineSame", [] { return pair(Value::Text(k23), Value::Text(k23)); }, true},
    {"TextVsInteger", [] { return pair(Value::Text("8080"), Value::Integer(8080)); }, false},
    {"TextOneVsIntegerOne", [] { return pair(Value::Text("1"), Value::Integer(1)); }, false},
    {"SameInteger", [] { return pair(Value::Integer(8080), Value::Integer(8080)); }, true},
    {"DifferentInteger", [] { return pair(Value::Integer(8080), Value::Integer(8081)); }, false},
    {"NegativeIntegers", [] { return pair(Value::Integer(-1), Value::Integer(-1)); }, true},
    {"IntegerExtremes",
     [] {
       // The distance between these two does not fit in 64 signed bits, so a comparison done by
       // subtracting would overflow.
       return pair(Value::Integer(std::numeric_limits<std::int64_t>::min()),
                   Value::Integer(std::numeric_limits<std::int64_t>::max()));
     },
     false},
    {"TrueTrue", [] { return pair(Value::Boolean(true), Value::Boolean(true)); }, true},
    {"FalseFalse", [] { return pair(Value::Boolean(false), Value::Boolean(false)); }, true},
    {"TrueFalse", [] { return pair(Value::Boolean(true), Value::Boolean(false)); }, false},
    {"TrueVsText", [] { return pair(Value::Boolean(true), Value::Text("true")); }, false},
    {"TrueVsIntegerOne", [] { return pair(Value::Boolean(true), Value::Integer(1)); }, false},
    {"FalseVsIntegerZero", [] { return pair(Value::Boolean(false), Value::Integer(0)); }, false},
    {"SameList",
     [] {
       // Both sides are copies of one Value and so refer to one List, unlike the next case, where
       // each side has its own.
       Value v = Value::ListRef(NewList());
       return pair(v, v);
     },
     true},
    {"TwoEmptyLists", [] { return pair(Value::ListRef(NewList()), Value::ListRef(NewList())); },
     false},
    {"ListsWithEqualItems",
     [] {
       // The items match but the Lists are separate objects, which is enough to make the Values
       // unequal.
       auto a = NewList();
       auto b = NewList();
       a->Append(Value::Text("x"));
       b->Append(Value::Text("x"));
       return pair(Value::ListRef(a), Value::ListRef(b));
     },
     false},
    {"ListVsNil", [] { return pair(Value::ListRef(NewList()), Value::Nil()); }, false},
    {"SameConn",
     [] {
       // `c` gives up its reference when the lambda returns, so the two Values must hold
       // references of their own for the connection to be alive when they are compared.
       auto c = MakeRef<FakeConn>();
       return pair(Value::ConnRef(c.get()), Value::ConnRef(c.get()));
     },
     true},
    {"TwoConns",
     [] {
       // Both connections exist at the same time, so their addresses are sure to differ.
       auto a = MakeRef<FakeConn>();
       auto b = MakeRef<FakeConn>();
       return pair(Value::ConnRef(a.get()), Value::ConnRef(b.get()));
     },
     false},
    {"ConnVsList",
     [] {
       auto c = MakeRef<FakeConn>();
       return pair(Value::ConnRef(c.get()), Value::ListRef(NewList()));
     },
     false},
};

// GoogleTest builds test names from these strings, so each must be unique in its table and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, ValueEquality, ::testing::ValuesIn(kEqualityCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Texts survive copies and moves, inline and out of line alike.

struct TextCase {
  const char* name;
  // A std::string and not a C string, so that texts with NUL bytes keep their full length.
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextStorage : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextStorage, CopyKeepsBothIntact) {
  const std::string& s = GetParam().text;
  Value a = Value::Text(s);
  Value b(a);
  EXPECT_EQ(a.text(), s);
  EXPECT_EQ(b.text(), s);
  EXPECT_TRUE(a == b);
}

// The original is destroyed before the copy is read, so a copy that merely borrowed the original's
// storage would show up here.
TEST_P(TextStorage, CopyOutlivesTheOriginal) {
  const std::string& s = GetParam().text;
  Value b;
  {
    Value a = Value::Text(s);
    b = a;
  }
  EXPECT_EQ(b.text(), s);
}

TEST_P(TextStorage, CopyAssignReplacesShortAndLongTexts) {
  const std::string& s = GetParam().text;
  Value a = Value::Text(s);
  // One old text is inline (3 bytes) and one out of line (40). Together with the parameter's
  // lengths this covers all four changes between the two kinds of storage.
  for (const std::string& old : {std::string("old"), std::string(40, 'o')}) {
    Value b = Value::Text(old);
    b = a;
    EXPECT_EQ(b.text(), s);
    EXPECT_EQ(a.text(), s);
  }
  // Self-assignment: an operator that let go of its old text before taking the new one would
  // destroy the very text it is about to copy.
  Value& alias = a;
  a = alias;
  EXPECT_EQ(a.text(), s);
}

TEST_P(TextStorage, MoveKeepsTheText) {
  const std::string& s = GetParam().text;
  Value a = Value::Text(s);
  Value b(std::move(a));
  EXPECT_EQ(b.text(), s);
  // The text goes from `b` to `c` and back in each round, so `b` is refilled after having been
  // moved from, and the second round starts from a text that made the whole trip.
  for (const std::string& old : {std::string("old"), std::string(40, 'o')}) {
    Value c = Value::Text(old);
    c = std::move(b);
    EXPECT_EQ(c.text(), s);
    b = std::move(c);
  }
  EXPECT_EQ(b.text(), s);
}

TEST_P(TextStorage, SurvivesVectorGrowthAndSwap) {
  const std::string& s = GetParam().text;
  std::vector<Value> values;
  // Nothing is reserved, so the vector reallocates and relocates its elements many times. The
  // number at the end makes each text different, so mixed-up elements are noticed. With the
  // 21-byte parameter, items 0 to 9 are 22 bytes and inline, and from 10 on they are 23 bytes and
  // out of line, in the same vector.
  for (int i = 0; i < 1000; ++i) values.push_back(Value::Text(s + std::to_string(i)));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i].text(), s + std::to_string(i));
  Value other = Value::Text("other");
  // "other" is inline while the element may be out of line, so the swap has to exchange different
  // kinds of storage.
  values[0].swap(other);
  EXPECT_EQ(values[0].text(), "other");
  EXPECT_EQ(other.text(), s + "0");
}

// Lengths 21 to 24 surround the inline limit of 22. The NUL cases fail if a text is measured up to
// its first NUL instead of by its stored length.
INSTANTIATE_TEST_SUITE_P(Lengths, TextStorage,
                         ::testing::Values(TextCase{"Empty", ""}, TextCase{"OneByte", "a"},
                                           TextCase{"Inline21", std::string(21, 'a')},
                                           TextCase{"Inline22", std::string(22, 'b')},
                                           TextCase{"OutOfLine23", std::string(23, 'c')},
                                           TextCase{"OutOfLine24", std::string(24, 'd')},
                                           TextCase{"WithNulBytes", std::string("a\0b\0c", 5)},
                                           TextCase{"LongWithNul", std::string(30, 'e') +
                                                                       std::string(1, '\0') + "f"},
                                           TextCase{"Large", std::string(100000, 'z')}),
                         [](const auto& i) { return std::string(i.param.name); });

// Long texts are shared storage; copies made and dropped on several threads
// at once must leave the shared text intact.
TEST(TextStorageThreads, ConcurrentCopiesOfOneLongText) {
  // Well past the 22-byte inline limit, so the copies below share storage.
  const std::string s(64, 'q');
  const Value shared = Value::Text(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads only read `shared`; each one moves from a copy of its own. What they contend for
    // is the shared text's ownership, 40000 times in all.
    threads.emplace_back([&shared] {
      for (int i = 0; i < 10000; ++i) {
        Value copy = shared;
        Value moved = std::move(copy);
        // Ends the whole test program at once, so a damaged text is not carried into further
        // rounds.
        if (moved.text().size() != 64) std::abort();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.text(), s);
}

// ---------------------------------------------------------------------------
// Natural text form

struct TextFormCase {
  const char* name;
  std::function<Value()> make;
  std::string text;
};

void PrintTo(const TextFormCase& c, std::ostream* os) { *os << c.name; }

class ValueToString : public ::testing::TestWithParam<TextFormCase> {};

TEST_P(ValueToString, GivesNaturalForm) {
  EXPECT_EQ(GetParam().make().ToString(), GetParam().text);
}

// The smallest integer has no positive counterpart in 64 bits, so a conversion that negates first
// and then prints digits would overflow on it.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValueToString,
    ::testing::Values(
        TextFormCase{"TextUnchanged", [] { return Value::Text("a 'b' c"); }, "a 'b' c"},
        TextFormCase{"EmptyText", [] { return Value::Text(""); }, ""},
        TextFormCase{"Integer", [] { return Value::Integer(8080); }, "8080"},
        TextFormCase{"IntegerZero", [] { return Value::Integer(0); }, "0"},
        TextFormCase{"NegativeInteger", [] { return Value::Integer(-42); }, "-42"},
        TextFormCase{"SmallestInteger",
                     [] { return Value::Integer(std::numeric_limits<std::int64_t>::min()); },
                     "-9223372036854775808"},
        TextFormCase{"True", [] { return Value::Boolean(true); }, "true"},
        TextFormCase{"False", [] { return Value::Boolean(false); }, "false"},
        TextFormCase{"EmptyList", [] { return Value::ListRef(NewList()); }, "[]"},
        TextFormCase{"ListOfTexts",
                     [] {
                       // Items are joined by single spaces without quotes, so this List of two
                       // texts prints just as one of "a", "b" and "c" would.
                       auto l = NewList();
                       l->Append(Value::Text("a"));
                       l->Append(Value::Text("b c"));
                       return Value::ListRef(l);
                     },
                     "[a b c]"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// List: Append and Remove

struct RemoveCase {
  const char* name;
  std::vector<Value> items;
  Value removed;
  // The items left over, in the form `describe` gives, so an Integer left where a Text should be
  // is a mismatch.
  std::vector<std::string> after;
};

void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class ListRemove : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(ListRemove, RemovesFirstEqualItemOnly) {
  auto list = NewList();
  for (const Value& v : GetParam().items) list->Append(v);
  // A value that is not in the List, or an empty List, makes this a call without effect; the first
  // and third cases rely on that.
  list->Remove(GetParam().removed);
  EXPECT_EQ(describeAll(list->Snapshot()), GetParam().after);
  EXPECT_EQ(list->Size(), GetParam().after.size());
}

// 38 bytes. The removal case builds it anew for each item, so the match has to come from the
// contents.
const std::string kLongItem = "a text long enough to live out of line";

// With a, b, a, c and "a" removed, b, a, c must remain: one item goes and the rest close up in
// order. In the long-text case the item with "!" begins with the removed text and must stay.
INSTANTIATE_TEST_SUITE_P(
    Items, ListRemove,
    ::testing::Values(
        RemoveCase{"EmptyList", {}, Value::Text("x"), {}},
        RemoveCase{"OnlyItem", {Value::Text("x")}, Value::Text("x"), {}},
        RemoveCase{"Missing",
                   {Value::Text("a"), Value::Text("b")},
                   Value::Text("c"),
                   {"text:a", "text:b"}},
        RemoveCase{"KeepsOrderOfOthers",
                   {Value::Text("a"), Value::Text("b"), Value::Text("c"), Value::Text("d")},
                   Value::Text("c"),
                   {"text:a", "text:b", "text:d"}},
        RemoveCase{"FirstOfDuplicates",
                   {Value::Text("a"), Value::Text("b"), Value::Text("a"), Value::Text("c")},
                   Value::Text("a"),
                   {"text:b", "text:a", "text:c"}},
        RemoveCase{"LastItem", {Value::Text("a"), Value::Text("b")}, Value::Text("b"), {"text:a"}},
        RemoveCase{"TextOneLeavesIntegerOne", {Value::Integer(1)}, Value::Text("1"), {"int:1"}},
        RemoveCase{"IntegerOneLeavesTextOne",
                   {Value::Text("1"), Value::Integer(1), Value::Text("1")},
                   Value::Integer(1),
                   {"text:1", "text:1"}},
        RemoveCase{"NilLeavesEmptyText", {Value::Text(""), Value::Nil()}, Value::Nil(), {"text:"}},
        RemoveCase{"EmptyTextLeavesNil", {Value::Nil(), Value::Text("")}, Value::Text(""), {"nil"}},
        RemoveCase{"TrueLeavesTextTrue",
                   {Value::Text("true"), Value::Boolean(true)},
                   Value::Boolean(true),
                   {"text:true"}},
        RemoveCase{"LongText",
                   {Value::Text(kLongItem), Value::Text(kLongItem + "!"), Value::Text(kLongItem)},
                   Value::Text(kLongItem),
                   {"text:" + kLongItem + "!", "text:" + kLongItem}}),
    [](const auto& i) { return std::string(i.param.name); });

// Nil and a repeated text are ordinary items: neither is skipped or merged.
TEST(List, AppendKeepsOrderAndStartsEmpty) {
  auto list = NewList();
  EXPECT_EQ(list->Size(), 0u);
  list->Append(Value::Text("a"));
  list->Append(Value::Integer(2));
  list->Append(Value::Nil());
  list->Append(Value::Text("a"));
  EXPECT_EQ(describeAll(list->Snapshot()),
            (std::vector<std::string>{"text:a", "int:2", "nil", "text:a"}));
}

TEST(List, RemovesListByIdentityNotContents) {
  auto list = NewList();
  auto a = NewList();
  auto b = NewList();
  list->Append(Value::ListRef(a));
  list->Append(Value::ListRef(b));
  // If contents counted, this call would take out `a`, the first empty List, and the size would
  // drop to 1.
  list->Remove(Value::ListRef(NewList()));  // an equal but distinct empty List
  EXPECT_EQ(list->Size(), 2u);
  list->Remove(Value::ListRef(b));
  auto items = list->Snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0] == Value::ListRef(a));
}

TEST(List, SelfReferenceAppendedThenRemoved) {
  auto list = NewList();
  // The List now holds a reference to itself. That cycle would keep it alive after the last
  // outside reference is gone, so the test has to break it again.
  list->Append(Value::ListRef(list));
  {
    // The snapshot's Value also refers to the List, so it lives in a block of its own; otherwise
    // the reference count at the end would be higher than 1.
    auto items = list->Snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].isList());
    EXPECT_EQ(items[0].list(), list.get());
  }
  // The item dropped here refers to the List that is being changed; `list` and the temporary
  // argument keep the List alive during the call.
  list->Remove(Value::ListRef(list));
  EXPECT_EQ(list->Size(), 0u);
  // The List no longer holds itself: only our reference is left.
  EXPECT_EQ(list->refCount(), 1u);
}

// ---------------------------------------------------------------------------
// Shared ownership

TEST(SharedObjects, ListLivesWhileAValueRefersToIt) {
  Value v;
  {
    auto list = NewList();
    list->Append(Value::Text(kLongItem));
    // When the block ends, the local handle is gone and `v` alone keeps the List and its item.
    v = Value::ListRef(list);
  }
  Value copy = v;
  // The copy was made first, so this drops one of two references; in the other order the List
  // would already be gone.
  v = Value::Nil();
  ASSERT_TRUE(copy.isList());
  auto items = copy.list()->Snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text(), kLongItem);
}

TEST(SharedObjects, ConnInAListOutlivesItsOtherReferences) {
  // Declared before the List so that it outlives it: if an assertion leaves the test early, the
  // connection's destructor still has a valid flag to write.
  bool destroyed = false;
  auto list = NewList();
  {
    auto conn = MakeRef<FakeConn>(&destroyed);
    list->Append(Value::ConnRef(conn.get()));
  }
  EXPECT_FALSE(destroyed);
  auto items = list->Snapshot();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].isConn());
  Value removed = items[0];
  // The snapshot holds a reference too. It must go before the List's own, so that `removed` is the
  // last one left and the two checks below mean what they say.
  items.clear();
  list->Remove(removed);
  EXPECT_FALSE(destroyed);  // `removed` still refers to it
  removed = Value::Nil();
  EXPECT_TRUE(destroyed);
}

// Dropping the head of a long chain of Lists must not recurse once per link:
// done on a thread with a small stack, which a recursive release of a
// hundred thousand links would overflow (ending the test with a crash).
TEST(SharedObjects, LongChainOfListsIsFreedWithoutDeepRecursion) {
  // Static, so that the lambda can use it without a capture; a lambda with captures would not
  // convert to the plain function pointer needed below.
  static std::atomic<bool> done{false};
  // The unary plus turns the lambda into that function pointer.
  auto body = +[](void*) -> void* {
    Value head = Value::ListRef(NewList());
    Value tail = head;
    for (int i = 0; i < 100000; ++i) {
      Value next = Value::ListRef(NewList());
      // Links the new List into the current last one, and `tail` then moves on to it. At the end
      // there are 100001 Lists, each but the first held by the one before.
      tail.list()->Append(next);
      tail = next;
    }
    // Dropped before `head`: the last List is still held by its predecessor, so the next line
    // releases the whole chain in one go.
    tail = Value::Nil();
    head = Value::Nil();
    // Set after the release has returned, so a true value shows that the thread got through it.
    done = true;
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB over a hundred thousand links is under 3 bytes per link, far less than any call frame.
  // std::thread offers no way to choose a stack size, hence the pthread calls.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, nullptr), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(done);
}

// ---------------------------------------------------------------------------
// Concurrent changes of one List

TEST(ListThreads, ConcurrentAppendAndRemoveKeepEveryThreadsItems) {
  constexpr int kThreads = 4;
  constexpr int kOps = 10000;
  // Divides `kOps` evenly, so each thread keeps 10000 / 100 = 100 items and the List ends with
  // 400.
  constexpr int kKeepEvery = 100;
  // Each pair of thread and number gives a different text, so a thread's Remove cannot match
  // another thread's item. The shortest result is 24 bytes, just past the inline limit.
  auto item = [](int t, int i) {
    // Out-of-line texts, so the shared storage is exercised across threads too.
    return "worker " + std::to_string(t) + " item " + std::to_string(i) + " ........";
  };
  auto list = NewList();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        list->Append(Value::Text(item(t, i)));
        // Removes the item this thread has just added, through a newly built equal text. Other
        // threads may have appended in between, so the item need not be the last one.
        if (i % kKeepEvery != 0) list->Remove(Value::Text(item(t, i)));
      }
    });
  }
  // Joined before the snapshot, so no change is still under way when the items are counted.
  for (auto& th : threads) th.join();

  auto items = list->Snapshot();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kOps / kKeepEvery));
  // Every thread's kept items are all there, in that thread's order.
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> kept;
    const std::string prefix = "worker " + std::to_string(t) + " ";
    for (const Value& v : items) {
      ASSERT_TRUE(v.isText());
      // How the threads' items interleave is up to the scheduler, so each thread's items are
      // picked out and compared separately.
      if (v.text().starts_with(prefix)) kept.emplace_back(v.text());
    }
    std::vector<std::string> expected;
    // The numbers that were not removed: 0, 100, 200 and so on up to 9900.
    for (int i = 0; i < kOps; i += kKeepEvery) expected.push_back(item(t, i));
    EXPECT_EQ(kept, expected) << "worker " << t;
  }
}

}  // namespace
}  // namespace qel::stdlib
