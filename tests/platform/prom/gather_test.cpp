/*
 * Runs scripted samples through a gather and checks what comes out: families sorted by name,
 * samples sorted by label values, each value still beside its own labels, and errors worded and
 * ordered exactly. Most tests fill a FakeCollector and pass it to gather(), which registers it and
 * returns the finished result; the tests of taking samples back drive a GatherSink directly, with
 * Finish as the last call. Results are read by family and sample index, or encoded whole as text.
 * Many tests send a value that encodes the sample's origin, so that a value moved to the wrong
 * labels shows up. The last test covers registration alone.
 */
#include "platform/prom/gather.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>

#include "platform/prom/encode.hpp"
#include "platform/prom/text_writer.hpp"
#include "platform/prom/registry.hpp"
#include "platform/prom/fake_collector.hpp"

namespace mailgauge::prom {
namespace {

using testing::FakeCollector;
using testing::MakeDesc;

// The registry is gone once this returns, so the result has to stand without it. Callers keep
// their own pointer to the collector, and through it the descriptors stay alive while the result
// is read.
std::unique_ptr<Gathered> gather(std::shared_ptr<FakeCollector> c) {
  Registry reg;
  EXPECT_TRUE(reg.Register(std::move(c)).ok());
  return reg.Gather();
}

// The order expected is by bytes, not by alphabet: "B" comes before "a", "a" before "ab", and the
// two-byte é after "zed", because its first byte, 0xc3, is above every ASCII letter.
TEST(Gather, SortsFamiliesByNameAndSamplesByLabelValues) {
  const auto logins = MakeDesc("mail_logins", "Logins.", {"user"});
  const auto bytes = MakeDesc("mail_bytes", "Bytes \\ sent\nout.", {"user"});
  const auto late = MakeDesc("mail_late", "Sent user by user, in another order.", {"user"});
  // Declared out of name order, so values must be taken by sorted name.
  const auto pair = MakeDesc("mail_pair", "Two labels.", {"b", "a"});
  const auto up = MakeDesc("a_up", "No labels.");
  auto c = std::make_shared<FakeCollector>();
  // Row by row, as a stats reply is read: both families share each row's labels.
  for (const std::string user : {"zed", "B", "ab", "\xc3\xa9", "a"}) {
    // The value is the length in bytes, so it can be matched to its user after sorting: "zed"
    // gives 3 and é gives 2.
    c->Add(logins, ValueType::kUntyped, static_cast<double>(user.size()), {user});
    c->Add(bytes, ValueType::kUntyped, 1.5, {user});
  }
  // The same values again, but in a sequence of its own.
  for (const std::string user : {"a", "zed", "ab", "B", "\xc3\xa9"}) c->Add(late, ValueType::kGauge, 0, {user});
  // Values follow the declared order b, a, so this is b="x", a="2". Sorting compares a first,
  // which puts this sample last although it is sent first; the two samples with a="1" are then
  // ordered by b.
  c->Add(pair, ValueType::kCounter, 1, {"x", "2"});
  c->Add(pair, ValueType::kCounter, 2, {"y", "1"});
  c->Add(pair, ValueType::kCounter, 3, {"a\"q", "1"});
  c->Add(up, ValueType::kGauge, 1);

  const auto g = gather(c);
  ASSERT_TRUE(g->Errors().empty()) << g->ErrorText();
  EXPECT_EQ(detail::EncodeAll(detail::TextWriter(), *g),
            "# HELP a_up No labels.\n"
            "# TYPE a_up gauge\n"
            "a_up 1\n"
            "# HELP mail_bytes Bytes \\\\ sent\\nout.\n"
            "# TYPE mail_bytes untyped\n"
            "mail_bytes{user=\"B\"} 1.5\n"
            "mail_bytes{user=\"a\"} 1.5\n"
            "mail_bytes{user=\"ab\"} 1.5\n"
            "mail_bytes{user=\"zed\"} 1.5\n"
            "mail_bytes{user=\"\xc3\xa9\"} 1.5\n"
            "# HELP mail_late Sent user by user, in another order.\n"
            "# TYPE mail_late gauge\n"
            "mail_late{user=\"B\"} 0\n"
            "mail_late{user=\"a\"} 0\n"
            "mail_late{user=\"ab\"} 0\n"
            "mail_late{user=\"zed\"} 0\n"
            "mail_late{user=\"\xc3\xa9\"} 0\n"
            "# HELP mail_logins Logins.\n"
            "# TYPE mail_logins untyped\n"
            "mail_logins{user=\"B\"} 1\n"
            "mail_logins{user=\"a\"} 1\n"
            "mail_logins{user=\"ab\"} 2\n"
            "mail_logins{user=\"zed\"} 3\n"
            "mail_logins{user=\"\xc3\xa9\"} 2\n"
            "# HELP mail_pair Two labels.\n"
            "# TYPE mail_pair counter\n"
            "mail_pair{a=\"1\",b=\"a\\\"q\"} 3\n"
            "mail_pair{a=\"1\",b=\"y\"} 2\n"
            "mail_pair{a=\"2\",b=\"x\"} 1\n");
}

TEST(Gather, OrdersValuesThatShareLongPrefixesByteByByte) {
  // Sorting looks at leading bytes first; ties there and short values must still
  // order like whole byte strings, and repeats must still be found.
  const std::vector<std::string> sorted = {
      "", "abcdefg", std::string("abcdefg\0x", 9), "abcdefgh", "abcdefghi", "abcdefgh\xc3\xa9", "abcdefg\x7f"};
  const auto d = MakeDesc("m", "M.", {"user"});
  auto c = std::make_shared<FakeCollector>();
  // Each sample's value is its place in the sorted list, so reading the result in order must give
  // 0, 1, 2 and so on. The list holds "abcdefg" beside the same text followed by a zero byte and
  // "x", which a key padded with zeros to eight bytes could not tell apart. It also needs unsigned
  // bytes: 0xc3 must sort after "i".
  for (const size_t i : {5u, 2u, 6u, 0u, 4u, 1u, 3u})
    c->Add(d, ValueType::kUntyped, static_cast<double>(i), {sorted[i]});
  const auto g = gather(c);
  ASSERT_TRUE(g->Errors().empty()) << g->ErrorText();
  ASSERT_EQ(g->SampleCount(0), sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(g->Labels(0, i).Value(0), sorted[i]) << i;
    EXPECT_EQ(g->Value(0, i), static_cast<double>(i));
  }

  // The three values agree in their first eight bytes and differ in the ninth. Only the third is a
  // repeat; a comparison that stopped at eight bytes would refuse the second too.
  auto dup = std::make_shared<FakeCollector>();
  for (const char* v : {"abcdefghX", "abcdefghY", "abcdefghX"}) dup->Add(d, ValueType::kUntyped, 1, {v});
  EXPECT_EQ(gather(dup)->ErrorText(),
            "collected metric \"m\" { label:{name:\"user\" value:\"abcdefghX\"} untyped:{value:1}} was collected "
            "before with the same name and label values");
}

// Small and large gathers: families that share their rows' order, one sent in an
// order of its own, one whose label values are partly new, and a repeated row;
// every family must come out sorted with each value beside its own labels, and
// label sets numbered as first met.
TEST(Gather, LargeGathersKeepValuesWithTheirLabels) {
  // Both sizes must give the same outcome, so a change that treats large gathers differently is
  // checked against the same rules.
  for (const int rows : {50, 40000}) {
    SCOPED_TRACE(rows);
    std::vector<std::shared_ptr<const Desc>> shared;
    for (const char* name : {"m_a", "m_b", "m_c"}) shared.push_back(MakeDesc(name, "Shared.", {"user"}));
    const auto reversed = MakeDesc("m_d", "Reversed.", {"user"});
    const auto partly = MakeDesc("m_e", "Partly new.", {"user"});
    // Scrambles the order of the names while keeping them distinct: 100003 is prime and i stays
    // below it, so no two rows share a number. Row 1 gives user7919 and row 13 gives user2944. The
    // largest i used is 80001, whose product with 7919 still fits in an int.
    const auto user = [](int i) { return "user" + std::to_string(i * 7919 % 100003) + "@example.org"; };
    auto c = std::make_shared<FakeCollector>();
    for (int i = 0; i < rows; ++i) {
      // The value is ten times the row plus the family's index in the sorted result, so row 12 of
      // m_c carries 122. One number then tells both where a sample came from and where it belongs.
      for (size_t k = 0; k < shared.size(); ++k) c->Add(shared[k], ValueType::kUntyped, i * 10.0 + k, {user(i)});
    }
    c->Add(shared[0], ValueType::kUntyped, -1, {user(0)});  // a repeat: refused, the first one stays
    // Same users as the shared families but last row first, so this family can't reuse their
    // order.
    for (int i = rows - 1; i >= 0; --i) c->Add(reversed, ValueType::kGauge, i * 10.0 + 3, {user(i)});
    // Every second row, shifted by half the rows. With 50 rows this sends users 25, 27 up to 73,
    // of which the 12 from 51 on appear in no other family.
    for (int i = 0; i < rows; i += 2) c->Add(partly, ValueType::kGauge, i * 10.0 + 4, {user(i + rows / 2)});
    const auto g = gather(c);
    // The single repeat is the only error; its value of -1 would fail the value check below if it
    // replaced the first one.
    EXPECT_EQ(g->Errors().size(), 1u);
    ASSERT_EQ(g->FamilyCount(), 5u);
    std::map<std::string, int> rowOf;
    // Maps a name back to its row. It has to reach past rows because m_e uses users the other
    // families lack.
    for (int i = 0; i < rows * 2 + 2; ++i) rowOf[user(i)] = i;
    // Starts at 1 because set 0 is the one of no labels.
    uint32_t nextSet = 1;
    for (size_t f = 0; f < g->FamilyCount(); ++f) {
      SCOPED_TRACE(g->Name(f));
      ASSERT_EQ(g->SampleCount(f), static_cast<size_t>(f == 4 ? (rows + 1) / 2 : rows));
      for (size_t i = 0; i < g->SampleCount(f); ++i) {
        const std::string value(g->Labels(f, i).Value(0));
        if (i > 0) {
          ASSERT_LT(std::string(g->Labels(f, i - 1).Value(0)), value);
        }
        // For m_e this undoes the shift: with 50 rows user 25 was sent from row 0 and carries 4.
        const int row = f == 4 ? rowOf[value] - rows / 2 : rowOf[value];
        ASSERT_EQ(g->Value(f, i), row * 10.0 + static_cast<double>(f)) << value;
        // First met means while walking the finished families in sorted order, not while sending.
        // The first family takes 1 to rows, the next three find those sets again, and m_e adds its
        // new ones. For 50 rows that makes 50 + 12 sets and set 0, so 63.
        const uint32_t set = g->LabelSetOf(f, i);
        ASSERT_LE(set, nextSet) << "sets are numbered in the order they are first met";
        if (set == nextSet) ++nextSet;
      }
    }
    EXPECT_EQ(g->LabelSetCount(), nextSet);
  }
}

// A finished family keeps its values in as few bytes as hold them; whatever the
// mix, every value must come back bit for bit, in sorted order.
TEST(Gather, ValuesComeBackExactlyWhateverTheirMix) {
  const double nan = std::nan("0x5a5");  // a payload, kept as received
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> values;
  };
  // Each case mixes values so that one of them decides what the whole family needs. In the 2^56 -
  // 1 case doubles are 8 apart, so the literal itself rounds to 2^56; taking off 1023 gives 2^56 -
  // 1024, which stays below the bound.
  const std::vector<Case> cases = {
      {"small whole numbers", {0, 1, 7, 255}},
      {"two and three bytes", {256, 65535, 65536, 16777215}},
      {"up to 2^56 - 1", {4294967296.0, 50e9, 72057594037927935.0 - 1023, 3}},
      {"2^56 and beyond", {72057594037927936.0, 1e300, 1}},
      {"microseconds", {0.5, 1234.567891, 3, 1700086400.123456}},
      {"whole first, fraction last", {5, 1e6, 0.000001}},
      {"finer than microseconds", {1e-7, 2}},
      {"too large in microseconds", {1e12 + 0.5, 1}},
      {"negative zero", {0, -0.0, 4}},
      {"negative", {-1, 2}},
      {"not a number", {nan, 1}},
      {"infinities", {inf, -inf, 0.25}},
      {"tenths", {0.1, 0.2, 0.3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = MakeDesc("m", "Values.", {"k"});
    auto fc = std::make_shared<FakeCollector>();
    for (size_t i = 0; i < c.values.size(); ++i) {
      // Labels are padded to three digits so that their byte order is the order of the list, and
      // sample i can be compared with value i.
      fc->Add(d, ValueType::kGauge, c.values[i], {fmt::format("{:03}", i)});
    }
    const auto g = gather(fc);
    ASSERT_TRUE(g->Errors().empty());
    ASSERT_EQ(g->SampleCount(0), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      const double got = g->Value(0, i);
      // Compares bits, since == would accept 0 for -0.0 and would fail for a NaN that came back
      // unchanged.
      EXPECT_EQ(std::memcmp(&got, &c.values[i], sizeof got), 0) << i << ": " << got << " for " << c.values[i];
    }
  }
}

// The same values met again in other families are one label set only under the
// same label names: a domain family must not come out labelled by user.
TEST(Gather, SameValuesUnderOtherLabelNamesStayApart) {
  const auto byUser = MakeDesc("m_user", "By user.", {"user"});
  const auto byDomain = MakeDesc("m_domain", "By domain.", {"domain"});
  const auto byBoth = MakeDesc("m_both", "By both.", {"user", "domain"});
  auto c = std::make_shared<FakeCollector>();
  // The users come as b, a and the domains as a, b, so the domain family starts with the value the
  // user family has just used. Matching on values alone would give it the label name user.
  for (const std::string v : {"b", "a"}) c->Add(byUser, ValueType::kUntyped, 1, {v});
  for (const std::string v : {"a", "b"}) c->Add(byDomain, ValueType::kUntyped, 2, {v});
  for (const std::string v : {"b", "a"}) c->Add(byUser, ValueType::kUntyped, 3, {v});  // repeats: refused
  // Here user is "a" and domain is "b". The output lists domain first, so value 4 has to appear
  // under domain="b",user="a" and value 5 under the swapped pair.
  c->Add(byBoth, ValueType::kUntyped, 4, {"a", "b"});
  c->Add(byBoth, ValueType::kUntyped, 5, {"b", "a"});
  const auto g = gather(c);
  // Both errors come from the second round of byUser; its values of 3 must not replace the 1s sent
  // first.
  EXPECT_EQ(g->Errors().size(), 2u) << g->ErrorText();
  EXPECT_EQ(detail::EncodeAll(detail::TextWriter(), *g),
            "# HELP m_both By both.\n"
            "# TYPE m_both untyped\n"
            "m_both{domain=\"a\",user=\"b\"} 5\n"
            "m_both{domain=\"b\",user=\"a\"} 4\n"
            "# HELP m_domain By domain.\n"
            "# TYPE m_domain untyped\n"
            "m_domain{domain=\"a\"} 2\n"
            "m_domain{domain=\"b\"} 2\n"
            "# HELP m_user By user.\n"
            "# TYPE m_user untyped\n"
            "m_user{user=\"a\"} 1\n"
            "m_user{user=\"b\"} 1\n");
}

// A family whose label values come from outside data adds repeats into one
// sample; the sum fixes how its values are packed. Another family with the same
// series in the same order (so one shared sort) still refuses its repeats.
TEST(Gather, RepeatsAreAddedWhereTheDescriptorSaysSo) {
  const auto added =
      std::make_shared<const Desc>("m_added", "Added.", std::vector<std::string>{"user"}, Repeats::kAdded);
  const auto refused = MakeDesc("m_refused", "Refused.", {"user"});
  auto c = std::make_shared<FakeCollector>();
  // The values for b are 200, 100 and 0.5. The first two are each below 256 but their sum isn't,
  // and the last brings a fraction, so 300.5 can't be kept in the form that would suit any single
  // whole number here.
  for (const auto& [user, v] :
       std::vector<std::pair<std::string, double>>{{"b", 200}, {"a", 1}, {"b", 100}, {"b", 0.5}}) {
    c->Add(added, ValueType::kCounter, v, {user});
    // The refusing family keeps the first value for b, 200, and reports the two later ones in the
    // order sent.
    c->Add(refused, ValueType::kCounter, v, {user});
  }
  const auto g = gather(c);
  EXPECT_EQ(g->ErrorText(),
            "2 error(s) occurred:\n"
            "* collected metric \"m_refused\" { label:{name:\"user\" value:\"b\"} counter:{value:100}} was collected "
            "before with the same name and label values\n"
            "* collected metric \"m_refused\" { label:{name:\"user\" value:\"b\"} counter:{value:0.5}} was collected "
            "before with the same name and label values");
  EXPECT_EQ(detail::EncodeAll(detail::TextWriter(), *g),
            "# HELP m_added Added.\n"
            "# TYPE m_added counter\n"
            "m_added{user=\"a\"} 1\n"
            "m_added{user=\"b\"} 300.5\n"
            "# HELP m_refused Refused.\n"
            "# TYPE m_refused counter\n"
            "m_refused{user=\"a\"} 1\n"
            "m_refused{user=\"b\"} 200\n");
}

// What a source sends after a mark can be taken back: samples of families old and
// new, and the errors they met; what came before the mark stays.
TEST(Gather, WhatWasSentAfterAMarkCanBeTakenBack) {
  const auto kept = MakeDesc("m_kept", "Kept.", {"user"});
  const auto dropped = MakeDesc("m_dropped", "Dropped.", {"user"});
  // Uses the sink without a registry because marks are set and taken back between single samples.
  GatherSink sink;
  const std::string_view a = "a", b = "b", bad = "\xff";
  sink.Send(ConstMetric{kept.get(), ValueType::kGauge, 1, {&a, 1}});
  const uint64_t mark = sink.Mark();
  // After the mark come a new sample in an old family, a family not seen before, and a value that
  // isn't UTF-8. These are the three things that taking back has to undo: a sample, a family and
  // an error.
  sink.Send(ConstMetric{kept.get(), ValueType::kGauge, 2, {&b, 1}});
  sink.Send(ConstMetric{dropped.get(), ValueType::kGauge, 3, {&a, 1}});
  sink.Send(ConstMetric{kept.get(), ValueType::kGauge, 4, {&bad, 1}});
  sink.DiscardSince(mark);
  // Sends the series taken back above once more. It must count as new, with the value 5; if a
  // trace of the earlier one were left, this would be refused as a repeat.
  sink.Send(ConstMetric{kept.get(), ValueType::kGauge, 5, {&b, 1}});
  const auto g = sink.Finish();
  EXPECT_EQ(g->ErrorText(), "");
  EXPECT_EQ(detail::EncodeAll(detail::TextWriter(), *g),
            "# HELP m_kept Kept.\n"
            "# TYPE m_kept gauge\n"
            "m_kept{user=\"a\"} 1\n"
            "m_kept{user=\"b\"} 5\n");
}

// The same with families large enough to take several blocks of samples: what
// is taken back may span blocks, and the samples sent afterwards, repeats added
// across blocks among them, keep their values.
TEST(Gather, LargeFamiliesAreTakenBackAcrossBlocks) {
  const auto kept = MakeDesc("m_kept", "Kept.", {"user"});
  const auto dropped = MakeDesc("m_dropped", "Dropped.", {"user"});
  const auto added =
      std::make_shared<const Desc>("m_added", "Added.", std::vector<std::string>{"user"}, Repeats::kAdded);
  GatherSink sink;
  // The name and the view of it end with each call, so the sink must not depend on them
  // afterwards. Padding to five digits makes byte order equal to number order, which the checks by
  // index below need.
  const auto send = [&](const Desc& d, int user, double v) {
    const std::string name = fmt::format("u{:05}", user);
    const std::string_view view = name;
    sink.Send(ConstMetric{&d, ValueType::kGauge, v, {&view, 1}});
  };
  for (int u = 0; u < 5000; ++u) send(*kept, u, u);
  const uint64_t mark = sink.Mark();
  // Everything between the mark and DiscardSince carries -1, a value that no kept sample has, so a
  // leftover is noticed at once.
  for (int u = 5000; u < 14000; ++u) send(*kept, u, -1);
  for (int u = 0; u < 3000; ++u) send(*dropped, u, -1);
  sink.DiscardSince(mark);
  // Continues the old family with users that leave a gap after 4999, so 5000 + 2000 samples are
  // expected.
  for (int u = 20000; u < 22000; ++u) send(*kept, u, u);
  // Sends every user three times, each round going through all 6000 before any user repeats. User
  // u receives u, u + 100000 and u + 200000, which add up to 3u + 300000; user 7 ends at 300021.
  for (int round = 0; round < 3; ++round) {
    for (int u = 0; u < 6000; ++u) send(*added, u, u + round * 100000.0);
  }
  const auto g = sink.Finish();
  EXPECT_EQ(g->ErrorText(), "");
  // The dropped family lost all its samples and must not be listed as an empty one.
  ASSERT_EQ(g->FamilyCount(), 2u);
  ASSERT_EQ(g->Name(0), "m_added");
  ASSERT_EQ(g->SampleCount(0), 6000u);
  for (size_t i = 0; i < 6000; ++i) {
    ASSERT_EQ(g->Value(0, i), 3.0 * static_cast<double>(i) + 300000) << i;
  }
  ASSERT_EQ(g->Name(1), "m_kept");
  ASSERT_EQ(g->SampleCount(1), 7000u);
  for (size_t i = 0; i < 7000; ++i) {
    // Bridges the gap: sample 4999 is user 4999, and sample 5000 is user 20000.
    const int u = i < 5000 ? static_cast<int>(i) : static_cast<int>(i) + 15000;
    ASSERT_EQ(g->Labels(1, i).Value(0), fmt::format("u{:05}", u));
    ASSERT_EQ(g->Value(1, i), u);
  }
}

// A sample's label set is looked for as the set used last, the one made after it,
// then by hash; whichever way finds it, every sample keeps its own labels and
// each distinct set is stored once.
TEST(Gather, LabelSetsAreFoundAgainInAnyOrder) {
  // u1 and u2 share their label names, and so do ud and ud2, so equal values in such a pair are
  // one label set. Family d takes the same values under another name and must get sets of its own.
  const std::map<std::string, std::shared_ptr<const Desc>> descs = {
      {"u1", MakeDesc("u1", "By user.", {"user"})},
      {"u2", MakeDesc("u2", "By user.", {"user"})},
      {"d", MakeDesc("d", "By domain.", {"domain"})},
      {"ud", MakeDesc("ud", "By both.", {"user", "domain"})},
      {"ud2", MakeDesc("ud2", "By both.", {"user", "domain"})},
  };
  struct Sent {
    std::string family;
    std::vector<std::string> values;
  };
  struct Case {
    std::string name;
    std::vector<Sent> sent;
    size_t refused = 0;  // samples with a label value that is not UTF-8
  };
  // The order of the samples is the point of each case, since it decides which of the lookups gets
  // the chance to match; rearranging a list changes what it tests.
  const std::vector<Case> cases = {
      {"each family in the first one's order",
       {{"u1", {"a"}}, {"u1", {"b"}}, {"u1", {"c"}}, {"u2", {"a"}}, {"u2", {"b"}}, {"u2", {"c"}}}},
      {"the next family in reverse",
       {{"u1", {"a"}}, {"u1", {"b"}}, {"u1", {"c"}}, {"u2", {"c"}}, {"u2", {"b"}}, {"u2", {"a"}}}},
      {"the next family skips one", {{"u1", {"a"}}, {"u1", {"b"}}, {"u1", {"c"}}, {"u2", {"a"}}, {"u2", {"c"}}}},
      {"the next family has one the first lacks",
       {{"u1", {"a"}}, {"u1", {"c"}}, {"u2", {"a"}}, {"u2", {"b"}}, {"u2", {"c"}}}},
      {"values that begin alike",
       {{"u1", {"ab"}}, {"u1", {"a"}}, {"u1", {""}}, {"u2", {"a"}}, {"u2", {"ab"}}, {"u2", {""}}}},
      {"the next set holds the same value under another label name",
       {{"u1", {"a"}}, {"d", {"a"}}, {"u1", {"b"}}, {"d", {"b"}}, {"u2", {"a"}}, {"u2", {"b"}}, {"d", {"c"}}}},
      {"two labels, the next set differing in the second",
       {{"ud", {"a", "x"}}, {"ud", {"a", "y"}}, {"ud2", {"a", "x"}}, {"ud2", {"a", "y"}}, {"ud2", {"x", "a"}}}},
      {"a refused value between",
       {{"u1", {"a"}}, {"u1", {"\xff"}}, {"u1", {"b"}}, {"u2", {"a"}}, {"u2", {"\xff"}}, {"u2", {"b"}}},
       2},
      {"refused first", {{"u1", {"\xff"}}, {"u1", {"a"}}, {"u2", {"\xff"}}, {"u2", {"a"}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fc = std::make_shared<FakeCollector>();
    // Each sample's value is its position in the list, so its labels can be checked.
    std::set<std::vector<std::pair<std::string, std::string>>> distinct;
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const auto& desc = descs.at(c.sent[i].family);
      fc->Add(desc, ValueType::kUntyped, static_cast<double>(i), c.sent[i].values);
      std::vector<std::pair<std::string, std::string>> pairs;
      for (size_t k = 0; k < c.sent[i].values.size(); ++k) {
        pairs.emplace_back(desc->VariableLabels()[k], c.sent[i].values[k]);
      }
      // Sorted by label name, so that a set is the same whatever order its descriptor declares the
      // labels in.
      std::sort(pairs.begin(), pairs.end());
      // A refused sample must not leave a label set behind, so it isn't counted as one to expect.
      if (c.sent[i].values[0] != "\xff") distinct.insert(pairs);
    }
    const auto g = gather(fc);
    EXPECT_EQ(g->Errors().size(), c.refused) << g->ErrorText();
    size_t samples = 0;
    for (size_t f = 0; f < g->FamilyCount(); ++f) {
      for (size_t i = 0; i < g->SampleCount(f); ++i) {
        ++samples;
        // Leads from the sorted result back to the entry that was sent.
        const auto at = static_cast<size_t>(g->Value(f, i));
        ASSERT_LT(at, c.sent.size());
        const auto& sent = c.sent[at];
        EXPECT_EQ(g->Name(f), sent.family);
        const auto& names = descs.at(sent.family)->VariableLabels();
        const LabelsView lv = g->Labels(f, i);
        ASSERT_EQ(lv.size(), names.size());
        for (size_t k = 0; k < names.size(); ++k) {
          // Labels are matched by name and not by position: ud declares user, domain, but the
          // result may list domain first.
          const size_t pos = static_cast<size_t>(std::find(names.begin(), names.end(), lv.Name(k)) - names.begin());
          ASSERT_LT(pos, names.size()) << lv.Name(k);
          EXPECT_EQ(lv.Value(k), sent.values[pos]) << "sample " << at << ", label " << lv.Name(k);
        }
      }
    }
    EXPECT_EQ(samples, c.sent.size() - c.refused);
    // In the two-label case the sets are (a, x), (a, y) and (x, a). The five samples need three
    // sets and set 0, so the count is 4.
    EXPECT_EQ(g->LabelSetCount(), 1 + distinct.size());  // and set 0, of no labels
  }
}

TEST(Gather, ErrorTexts) {
  // The descriptors come in near-equal pairs: m and mOtherHelp differ only in help, ab and ba only
  // in the order of their labels. The broken one can still be built, and its error appears when a
  // sample is sent with it.
  const auto m = MakeDesc("m", "help", {"user"});
  const auto mOtherHelp = MakeDesc("m", "other", {"user"});
  const auto ab = MakeDesc("p", "help", {"a", "b"});
  const auto ba = MakeDesc("p", "help", {"b", "a"});
  const auto n = MakeDesc("n", "help", {"user"});
  const auto badName = MakeDesc("bad name", "help");
  // The texts are compared whole, so a change in wording, quoting or label order fails here. The
  // count of kept samples shows that an error costs only the sample it names.
  struct Case {
    const char* name;
    std::function<void(FakeCollector&)> send;
    std::string want;
    size_t kept;  // samples left after the failing ones
  };
  const std::vector<Case> cases = {
      {"duplicate",
       [&](FakeCollector& c) { c.Add(m, ValueType::kUntyped, 3, {"alice"}).Add(m, ValueType::kUntyped, 4, {"alice"}); },
       R"(collected metric "m" { label:{name:"user" value:"alice"} untyped:{value:4}} was collected before with the same name and label values)",
       1},
      {"duplicate_compares_labels_by_name",
       [&](FakeCollector& c) {
         // Both samples say a="x", b="y", since ba takes its values in the order b, a. Compared by
         // position they would look like two different series.
         c.Add(ab, ValueType::kGauge, 1, {"x", "y"}).Add(ba, ValueType::kGauge, 2, {"y", "x"});
       },
       R"(collected metric "p" { label:{name:"a" value:"x"} label:{name:"b" value:"y"} gauge:{value:2}} was collected before with the same name and label values)",
       1},
      {"other_help",
       [&](FakeCollector& c) {
         // The first descriptor seen under a name sets the help for the family, and a later sample
         // with another help is refused even though its user is new.
         c.Add(m, ValueType::kUntyped, 1, {"alice"}).Add(mOtherHelp, ValueType::kUntyped, 2, {"bob"});
       },
       R"(collected metric m label:{name:"user" value:"bob"} untyped:{value:2} has help "other" but should have "help")",
       1},
      {"should_be_gauge",
       [&](FakeCollector& c) { c.Add(m, ValueType::kGauge, 1, {"a"}).Add(m, ValueType::kCounter, 2, {"b"}); },
       R"(collected metric m label:{name:"user" value:"b"} counter:{value:2} should be a Gauge)", 1},
      {"should_be_counter",
       [&](FakeCollector& c) { c.Add(m, ValueType::kCounter, 1, {"a"}).Add(m, ValueType::kUntyped, 2, {"b"}); },
       R"(collected metric m label:{name:"user" value:"b"} untyped:{value:2} should be a Counter)", 1},
      {"first_metric_fixes_kind_even_when_it_fails",
       [&](FakeCollector& c) { c.Add(m, ValueType::kUntyped, 1, {"\xff"}).Add(m, ValueType::kGauge, 0.5, {"b"}); },
       "2 error(s) occurred:\n"
       R"(* collected metric "m" { label:{name:"user" value:"\xff"} untyped:{value:1}} has a label named "user" whose value is not utf8: "\xff")"
       "\n"
       R"(* collected metric m label:{name:"user" value:"b"} gauge:{value:0.5} should be Untyped)",
       0},
      {"broken_descriptor", [&](FakeCollector& c) { c.Add(badName, ValueType::kGauge, 1); },
       R"("bad name" is not a valid metric name)", 0},
      {"label_count_mismatch",
       [&](FakeCollector& c) {
         // One label is declared and two values are given. The text shows the whole descriptor and
         // both values.
         c.Add(m, ValueType::kGauge, 1, {"a", "b"});
       },
       R"(error collecting metric Desc{fqName: "m", help: "help", constLabels: {}, variableLabels: {user}}: inconsistent label cardinality: "m" has 1 variable labels named "[user]" but 2 values "[a b]" were provided)",
       0},
      // A duplicate is only found once all is received; it must still be listed
      // where it arrived, also when two families share one sort.
      {"received_order",
       [&](FakeCollector& c) {
         // The error about help can be known on arrival, the two duplicates only after sorting.
         // Listing errors as they are found would put the last one first.
         c.Add(m, ValueType::kUntyped, 1, {"a"}).Add(n, ValueType::kUntyped, 1, {"a"});
         c.Add(m, ValueType::kUntyped, 2, {"a"}).Add(n, ValueType::kUntyped, 2, {"a"});
         c.Add(mOtherHelp, ValueType::kUntyped, 3, {"c"});
       },
       "3 error(s) occurred:\n"
       R"(* collected metric "m" { label:{name:"user" value:"a"} untyped:{value:2}} was collected before with the same name and label values)"
       "\n"
       R"(* collected metric "n" { label:{name:"user" value:"a"} untyped:{value:2}} was collected before with the same name and label values)"
       "\n"
       R"(* collected metric m label:{name:"user" value:"c"} untyped:{value:3} has help "other" but should have "help")",
       2},
      // A reply that repeats every row must not cost a line per sample: the first
      // ten duplicates in received order are named, the rest counted.
      {"many_duplicates",
       [&](FakeCollector& c) {
         // The first value of each family is kept and the other six are refused, 12 duplicates in
         // all.
         for (int v = 1; v <= 7; ++v) c.Add(m, ValueType::kUntyped, v, {"a"}).Add(n, ValueType::kUntyped, v, {"a"});
         c.Add(mOtherHelp, ValueType::kUntyped, 3, {"c"});
       },
       [] {
         // The heading counts lines, not refused samples: ten named duplicates, one line for the
         // other 2, and the help error make 12.
         std::string want = "12 error(s) occurred:";
         // Ten named duplicates are the values 2 to 6 for both families, in turn as they arrived.
         for (int v = 2; v <= 6; ++v) {
           for (const char* f : {"m", "n"}) {
             want += fmt::format(
                 "\n* collected metric \"{}\" {{ label:{{name:\"user\" value:\"a\"}} untyped:{{value:{}}}}} was "
                 "collected before with the same name and label values",
                 f, v);
           }
         }
         return want + "\n* 2 more collected metrics were collected before with the same name and label values" +
                R"(
* collected metric m label:{name:"user" value:"c"} untyped:{value:3} has help "other" but should have "help")";
       }(),
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCollector>();
    c.send(*fake);
    const auto g = gather(fake);
    EXPECT_EQ(g->ErrorText(), c.want);
    size_t kept = 0;
    // Adds up all families, because some cases keep a sample in each of two.
    for (size_t f = 0; f < g->FamilyCount(); ++f) kept += g->SampleCount(f);
    EXPECT_EQ(kept, c.kept);
  }
}

// Registration is given plain descriptors while MakeDesc hands out shared ones. Copying leaves the
// originals untouched, so one can be used for several registrations.
std::vector<Desc> copies(const std::vector<std::shared_ptr<const Desc>>& descs) {
  std::vector<Desc> out;
  for (const auto& d : descs) out.push_back(*d);
  return out;
}

// One registry serves the whole test, and the refusals further down depend on the descriptor "up"
// that is registered here first.
TEST(Registry, Register) {
  const auto up = MakeDesc("up", "Up.", {"scope"});
  Registry reg;
  const auto unchecked = std::make_shared<FakeCollector>();
  EXPECT_TRUE(reg.Register(unchecked).ok());
  EXPECT_TRUE(reg.Register(unchecked).ok()) << "a collector without descriptors is never checked";
  EXPECT_TRUE(reg.Register(std::make_shared<FakeCollector>(), copies({up, up})).ok())
      << "a descriptor repeated within one collector is harmless";

  struct Case {
    const char* name;
    std::vector<std::shared_ptr<const Desc>> descs;
    std::string want;
  };
  // Two cases contain "up" again. When each descriptor is already known the whole collector counts
  // as a duplicate; when a new one is beside it the error names the known descriptor instead.
  const Case cases[] = {
      {"same_again", {up}, "duplicate metrics collector registration attempted"},
      {"invalid",
       {MakeDesc("x", "")},
       R"(descriptor Desc{fqName: "x", help: "", constLabels: {}, variableLabels: {}} is invalid: empty help string)"},
      {"other_help",
       {MakeDesc("up", "Other.", {"scope"})},
       R"(a previously registered descriptor with the same fully-qualified name as Desc{fqName: "up", help: "Other.", constLabels: {}, variableLabels: {scope}} has different label names or a different help string)"},
      {"partly_registered",
       {up, MakeDesc("down", "Down.")},
       R"(descriptor Desc{fqName: "up", help: "Up.", constLabels: {}, variableLabels: {scope}} already exists with the same fully-qualified name and const label values)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The collector itself is new each time and empty, so a refusal can only come from the
    // descriptors.
    const auto st = reg.Register(std::make_shared<FakeCollector>(), copies(c.descs));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace mailgauge::prom
