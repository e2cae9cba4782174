// metadata.yml as written by the store must read back to the same values in
// Python's yaml.safe_load (a YAML 1.1 reader), which the analysis module uses.
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support.hpp"
#include "text/hex.hpp"
#include "vumiacq/src/acquisition/metadata.hpp"

namespace {

using namespace vumiacq::acquisition;
using namespace acquisition_test;

// Hex of the raw bytes lets expected.txt hold values with newlines, tabs, spaces or control bytes
// on one line each; for example "yes" (s2) becomes "s2 796573", and check.py splits at the first
// space and compares the UTF-8 encoding of what it read.
std::string hex(std::string_view s) {
  return vumi::text::encode_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Runs a shell command and returns its output; a nonzero status is appended, so any failure can
// never equal "OK\n" and shows in the test message.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += fmt::format("\n(exit status {})", status);
  return out;
}

TEST(MetadataForPython, StringsStayStringsAndNumbersStayNumbers) {
  // Texts a YAML 1.1 reader would take for something else if left plain.
  const std::vector<std::string> strings = {
      "lorim96", "mora-c10-8", "yes", "No", "on", "OFF", "y", "n", "true", "False", "null", "Null", "~", "",
      "1_000", "12:30", "2001-12-14", "0x10", "010", "0o7", "1e5", "1.0e+5", ".inf", "-.inf", ".nan", "+1",
      "=", "<<", " lead", "trail ", "a: b", "a #b", "#c", "- x", "[x]", "{x}", "x,y", "'q'", "\"dq\"",
      "tab\there", "two\nlines", "cr\rx", "h\xc3\xa9llo", "nbsp\xc2\xa0x", "\xc2\x85nel", "\xe2\x80\xa8ls",
      "\x01\x7f", "!tag", "&anchor", "*alias", "%pct", "@at", "`bt", "|pipe", ">gt", "?q", "a  b", "end:",
      "path/to.file", "_under", "0", "-0", "3.14",
  };
  Metadata m;
  // "yes" is a YAML 1.1 boolean word, so the model must come back as the string "yes", not True.
  m.params.model = "yes";
  m.params.channels = 4;
  m.params.windows = 8;
  m.params.samples = 32;
  // Keys s0, s1, … pair each string with its line in expected.txt.
  for (std::size_t i = 0; i < strings.size(); ++i) m.params.extra.emplace_back(fmt::format("s{}", i), strings[i]);
  // The uint64 maximum lies beyond int64, yet Python must read exactly this int.
  m.registers.emplace_back("int", std::uint64_t{18446744073709551615ull});
  m.registers.emplace_back("neg", std::int64_t{-12});
  m.registers.emplace_back("float", 2.5);
  m.registers.emplace_back("big_float", 1e20);
  m.registers.emplace_back("small_float", 1e-7);
  // A whole-valued double must keep type float, since check.py compares types as well as values.
  m.registers.emplace_back("whole_float", 3.0);
  m.registers.emplace_back("bool", true);
  m.registers.emplace_back("null", YamlNull{});
  // Keys are checked too: an integer key 16 and a word key "yes" must not turn into a string or a
  // bool.
  m.registers.emplace_back(std::uint64_t{16}, "int key");
  m.registers.emplace_back("yes", "word key");

  auto text = render_metadata(m);
  ASSERT_TRUE(text) << text.error();
  TempDir tmp;
  write_file(tmp / "metadata.yml", *text);
  std::string expected;
  for (std::size_t i = 0; i < strings.size(); ++i) expected += fmt::format("s{} {}\n", i, hex(strings[i]));
  write_file(tmp / "expected.txt", expected);
  write_file(tmp / "check.py", R"(
import sys, yaml
d = yaml.safe_load(open(sys.argv[1], encoding="utf-8"))
bad = []
p = d["params"]
if p["model"] != "yes": bad.append("model %r" % (p["model"],))
for k in ("channels", "windows", "samples"):
    if type(p[k]) is not int: bad.append(k)
for line in open(sys.argv[2]):
    key, _, h = line.rstrip("\n").partition(" ")
    v = p.get(key)
    if type(v) is not str or v.encode("utf-8").hex() != h:
        bad.append("%s: %r" % (key, v))
r = d["registers"]
want = {"int": 18446744073709551615, "neg": -12, "float": 2.5, "big_float": 1e20,
        "small_float": 1e-7, "whole_float": 3.0, "bool": True, "null": None, 16: "int key",
        "yes": "word key"}
for k, v in want.items():
    if k not in r or r[k] != v or type(r[k]) is not type(v):
        bad.append("register %r: %r" % (k, r.get(k)))
print("OK" if not bad else "\n".join(bad))
)");
  // 2>&1 puts any Python traceback into out, where the failed comparison shows it.
  std::string out = run(fmt::format("/usr/bin/python3 {} {} {} 2>&1", (tmp / "check.py").string(),
                                    (tmp / "metadata.yml").string(), (tmp / "expected.txt").string()));
  // On failure the rendered YAML is printed beside the script's list of bad keys.
  EXPECT_EQ(out, "OK\n") << *text;

  // And this reader agrees.
  auto back = parse_metadata(*text);
  // The store's own parser must read the text back to a Metadata equal to the one rendered.
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

}  // namespace
