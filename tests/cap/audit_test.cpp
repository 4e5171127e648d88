// The audit core: hosts against Node's WHATWG URL parser, URI extraction,
// the HTML checks through the page renderer's sanitiser, truncation, the
// finding order and the report lines.
#include "cap/audit_diff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "oracle.hpp"

namespace skav::cap::audit_diff {
namespace {

using Uris = std::vector<std::pair<std::string, std::uint64_t>>;

TEST(AuditHost, AgreesWithNodeUrl) {
  const std::vector<std::string> cases = {
      "https://example.org/a",
      "HTTPS://WWW.Example.ORG/path?q#f",
      "http://www.www.example.org",
      "http://user:pw@host.example.org:8080/x",
      "http://a@b@c.example.org/",
      "http://user@/x",
      "http:example.org",
      "https:\\\\example.org\\x",
      "http:///example.org",
      "http://ex\tam\nple.org/",
      "  http://example.org  ",
      "http://caf%C3%A9.example/",
      "http://café.example/",
      "http://xn--caf-dma.example/",
      "http://EXAMPLE.%4f%52G/",
      "http://ex%2Fample.org/",
      "http://exa mple.org/",
      "http://exa_mple.org/",
      "http://example.org:65535/",
      "http://example.org:65536/",
      "http://example.org:8a/",
      "http://example.org:/",
      "http://192.168.0.1/",
      "http://0x7f.1/",
      "http://0177.0.0.1/",
      "http://2130706433/",
      "http://1.2.3.4.5/",
      "http://256.1.1.1/",
      "http://1.2.3.256/",
      "http://1.2.3/",
      "http://example.0x/",
      "http://foo.09/",
      "http://1.2.3.4./",
      "http://[::1]/",
      "http://[2001:DB8:0:0:0:0:0:1]:80/",
      "http://[2001:db8::1:0:0:1]/",
      "http://[0:0:0:0:0:ffff:192.168.1.1]/",
      "http://[::ffff:1.2.3]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1::2::3]/",
      "http://[::1/",
      "http://%/",
      "http://xn--/",
      "http://./",
      "http://a..b/",
      "http://#frag",
      "http://?q",
      "https://",
      "ftp://example.org/",
      "mailto:a@example.org",
      "javascript:alert(1)",
      "//example.org/rel",
      "/just/a/path",
      "1http://example.org",
      "http://ＥＸＡＭＰＬＥ.org/",
      "http://faß.example/",
      "http://example.org\\@evil.example/",
  };
  std::string script =
      "const cases = JSON.parse(process.argv[1]);\n"
      "console.log(JSON.stringify(cases.map((u) => {\n"
      "  let url; try { url = new URL(u); } catch { return null; }\n"
      "  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;\n"
      "  if (!url.hostname) return null;\n"
      "  let h = url.hostname.toLowerCase();\n"
      "  return h.startsWith('www.') ? h.slice(4) : h;\n"
      "})));";
  json::Value::Array list;
  for (const std::string& c : cases) list.emplace_back(c);
  proc::Command node("node");
  node.args({"-e", script, *json::to_compact(json::Value(list))});
  auto r = node.run();
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : "");
  auto want = json::from_text<json::Value>(r->out);
  ASSERT_TRUE(want && want->is_array());
  ASSERT_EQ(want->as_array().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::Value& w = want->as_array()[i];
    auto got = host_of(cases[i]);
    if (w.is_null()) {
      EXPECT_FALSE(got) << cases[i] << " gave " << *got;
    } else {
      EXPECT_EQ(got.value_or("<none>"), w.as_string()) << cases[i];
    }
  }
}

TEST(AuditUris, ParserAndLineScan) {
  struct Case {
    std::string text;
    Uris want;
  };
  const std::vector<Case> cases = {
      // The parser gives the whole destination; the line scan splits at "(".
      {"x\n[j](javascript:void(0))\n", {{"javascript:void", 2}, {"javascript:void(0)", 2}}},
      // An autolink is found by both, once.
      {"<https://example.org/a>\n", {{"https://example.org/a", 1}}},
      // The sentence's final punctuation goes, quotes and "?" too.
      {"See https://example.org/a.\nOr https://example.org/b?\".\n",
       {{"https://example.org/a", 1}, {"https://example.org/b", 2}}},
      // mailto and tel only as link destinations.
      {"mailto:a@example.org tel:123 [m](mailto:b@example.org)\n", {{"mailto:b@example.org", 1}}},
      // Code blocks and front matter are scanned line by line too.
      {"---\nhome: https://front.example/\n---\n```\njavascript:alert(1)\n```\n",
       {{"https://front.example/", 2}, {"javascript:alert", 5}}},
      // Same URI twice on a line: once; on two lines: twice. Images count.
      {"https://a.example/ https://a.example/\n![i](https://a.example/)\n",
       {{"https://a.example/", 1}, {"https://a.example/", 2}}},
      {"CRLF\r\nDATA:text/html,x\r\n", {{"DATA:text/html,x", 2}}},
      {":http://x.example no-scheme:x\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_uris(c.text), c.want) << c.text;
}

TEST(AuditText, LinesNormalisingAndTruncation) {
  EXPECT_EQ(line_of_offset("a\nb\nc", 0), 1u);
  EXPECT_EQ(line_of_offset("a\nb\nc", 2), 2u);
  EXPECT_EQ(line_of_offset("a\nb\n", 99), 2u);
  EXPECT_EQ(line_of_offset("a\nb", 99), 2u);
  EXPECT_EQ(line_of_offset("", 0), 1u);
  EXPECT_EQ(normalise_markup("  <B  Class=x>\n\tHi\u00a0</b> "), "<b class=x> hi </b>");
  EXPECT_EQ(truncate_with_ellipsis(std::string(80, 'a'), 80), std::string(80, 'a'));
  EXPECT_EQ(truncate_with_ellipsis(std::string(81, 'a'), 80), std::string(80, 'a') + "…");
  // Cut at the last character boundary at or before the limit.
  EXPECT_EQ(truncate_with_ellipsis(std::string(79, 'a') + "é", 80), std::string(79, 'a') + "…");
}

std::vector<AuditFinding> audit_text(const std::string& text, const std::set<std::string, std::less<>>& seen = {}) {
  return audit_page(AuditPage{"notes/a.md", text}, seen);
}

std::string report_of(const std::string& text, const std::set<std::string, std::less<>>& seen = {}) {
  return format_report(audit_text(text, seen));
}

TEST(AuditPage, FindingsAndTheirReportLines) {
  struct Case {
    std::string text;
    std::string report;
  };
  const std::string head = "[skav cap audit-diff] ";
  const std::vector<Case> cases = {
      {"plain text and [a wiki link](other.md)\n", head + "no findings\n"},
      {"\n\n\n\n\n\n\n\n\n\n\n[j](javascript:void(0)\n",
       head + "1 finding(s)\n  notes/a.md:12 dangerous-scheme javascript: javascript:void\n"},
      // A placeholder in the path: one dynamic-uri, no domain test.
      {"[x](https://new.example/{{id}})\n",
       head + "1 finding(s)\n  notes/a.md:1 dynamic-uri https://new.example/{{id}}\n"},
      // So in a bare address; a placeholder outside any address is text,
      // shown as written (pages are never rendered as templates).
      {"see https://unseen.example/${token}.\n",
       head + "1 finding(s)\n  notes/a.md:1 dynamic-uri https://unseen.example/${token}\n"},
      {"Key: {{ site.secret }}, <%= key %>\n", head + "no findings\n"},
      // Capitals and www. name the same domain as the seen one.
      {"[x](https://WWW.Seen.Example/p)\n", head + "no findings\n"},
      {"[x](https://unseen.example/p)\n",
       head + "1 finding(s)\n  notes/a.md:1 unseen-domain unseen.example (https://unseen.example/p)\n"},
      // An 81-byte URI is shown as 80 bytes and an ellipsis.
      {"https://unseen.example/" + std::string(58, 'p') + "\n",
       head + "1 finding(s)\n  notes/a.md:1 unseen-domain unseen.example (https://unseen.example/" +
           std::string(57, 'p') + "…)\n"},
      // A script block: stripped, nothing left; the parser gives the line,
      // the needle scan the opening tag.
      {"<script>alert(1)</script>\n",
       head + "2 finding(s)\n  notes/a.md:1 sanitiser-stripped <script>\n  notes/a.md:1 sanitiser-stripped <script>\n"},
      // An allowed tag with an event handler: both findings.
      {"<div onclick=\"x()\">hi</div>\n",
       head + "2 finding(s)\n  notes/a.md:1 raw-html <div>\n  notes/a.md:1 sanitiser-stripped <div>\n"},
      // A closing tag in capitals with a blank; "<>" has no tag name.
      {"text </SCRIPT >\n", head + "1 finding(s)\n  notes/a.md:1 sanitiser-stripped <script>\n"},
  };
  std::set<std::string, std::less<>> seen = {"seen.example"};
  for (const Case& c : cases) EXPECT_EQ(report_of(c.text, seen), c.report) << c.text;

  // The needles are found in code blocks too, and a line may give several.
  auto code = audit_text("```\n<iframe src=x></iframe> <svg onload=y>\n```\n");
  ASSERT_EQ(code.size(), 2u);
  EXPECT_EQ(code[0].first, "iframe");
  EXPECT_EQ(code[0].excerpt, "<iframe src=x>");
  EXPECT_EQ(code[1].first, "svg");
  EXPECT_EQ(code[1].line, 2u);

  // "<>" is text, not HTML; a comment is stripped and named by what follows
  // its "<".
  auto odd = audit_text("<>\n\n<!-- note -->\n");
  ASSERT_EQ(odd.size(), 1u) << format_report(odd);
  EXPECT_EQ(odd[0].first, "!--");
  EXPECT_EQ(odd[0].line, 3u);
  auto none = audit_text("<meta >\n");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].first, "meta");
}

TEST(AuditReport, TheJavascriptVoidLine) {
  // The link gives the whole destination on line 12 (and the line scan the
  // part before "(").
  std::string page(11, '\n');
  page += "[j](javascript:void(0))\n";
  auto found = audit_text(page);
  ASSERT_EQ(found.size(), 2u);
  std::vector<AuditFinding> whole = {found[1]};
  EXPECT_EQ(format_report(whole),
            "[skav cap audit-diff] 1 finding(s)\n  notes/a.md:12 dangerous-scheme javascript: javascript:void(0)\n");
  EXPECT_EQ(found[1].excerpt, "javascript:void(0)");
  // Control characters in a path or URI do not reach the terminal.
  AuditFinding odd{FindingKind::DynamicUri, "https://x/{{\x1b[2J}}", {}, "a\x1b.md", 1, ""};
  EXPECT_EQ(format_report(std::vector<AuditFinding>{odd}),
            "[skav cap audit-diff] 1 finding(s)\n  a\u241b.md:1 dynamic-uri https://x/{{\u241b[2J}}\n");
}

TEST(AuditPages, OrderAndBaselineDomains) {
  std::vector<AuditPage> baseline = {{"old.md", "[x](http://kept.example/)\n"}};
  std::vector<AuditPage> pages = {
      {"b/z.md", "<b>x</b> https://new.example/\n"},
      {"a.md", "<b>x</b> [k](https://www.KEPT.example/) javascript:x\n"},
  };
  auto found = audit_pages(baseline, pages);
  std::vector<std::string> kinds;
  for (const AuditFinding& f : found) kinds.push_back(std::string(kind_name(f.kind)) + " " + f.path);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"unseen-domain b/z.md", "raw-html a.md", "raw-html b/z.md",
                                      "sanitiser-stripped a.md", "sanitiser-stripped b/z.md", "sanitiser-stripped a.md",
                                      "sanitiser-stripped b/z.md", "dangerous-scheme a.md"}));
  // Without a baseline every http and https domain is unseen.
  EXPECT_EQ(audit_pages({}, pages).front().first, "kept.example");
  EXPECT_LT(compare_paths("a/b.md", "a.md/c"), 0);
  EXPECT_LT(compare_paths("a\\b", "a/c"), 0);
  EXPECT_EQ(compare_paths("a//b", "a/b"), 0);
  EXPECT_LT(compare_paths("a", "a/b"), 0);
}

}  // namespace
}  // namespace skav::cap::audit_diff
