// The access gate of the views over a real vault and policy: what a
// reader's viewer holds, the verdict on a found page in each visibility
// mode, the API gates, the access-denied page, and the engine's
// mark_denied fed from the viewer.
#include "web/services/access.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "collab_fixture.hpp"
#include "engine/context.hpp"
#include "web/api.hpp"
#include "web/layers/sign_in.hpp"
#include "web/pages/page_view.hpp"
#include "web/pages/server_pages.hpp"

namespace skav::web {
namespace {

using testing::CollabVault;

// Builds a request that carries nothing but a signed-in user's session cookie; path and method
// stay at their defaults, as viewer_for is called on it directly.
http::Request with_session(CollabVault& v, const std::string& user) {
  http::Request q;
  q.headers.set("Cookie", "skav_session=" + v.sign_in(user));
  return q;
}

TEST(Viewer, AReaderDeniedAHiddenPageSeesNoTraceOfIt) {
  CollabVault v;
  http::Request q = with_session(v, "reader-1");
  const Viewer viewer = viewer_for(*v.state, q);
  ASSERT_TRUE(viewer.caller);
  EXPECT_EQ(viewer.caller->user_id, "reader-1");
  EXPECT_TRUE(viewer.restricted());
  // Their vault is the vault without it, in which nothing else is denied;
  // the history records, which name every page, still lose it.
  const auto mine = viewer.index(*v.state);
  // The unfiltered index serves as the yardstick: the reader's must differ from it by exactly one
  // file and, further down, by one more dead link.
  const auto all = v.state->index->read();
  EXPECT_FALSE(mine->is_page("Xenolith"));
  EXPECT_TRUE(mine->is_page("Public"));
  EXPECT_EQ(mine->files().size() + 1, all->files().size());
  EXPECT_FALSE(viewer.narrowed());
  EXPECT_TRUE(viewer.denied->hides_slug("xenolith"));
  EXPECT_TRUE(viewer.denied->hides_name("Xenolith"));
  EXPECT_EQ(viewer.denied->hidden_paths, (std::set<std::string, std::less<>>{"Xenolith.md"}));
  EXPECT_FALSE(viewer.hides_slug("public"));
  EXPECT_EQ(viewer.graph_node("Public"), Viewer::NodeShow::shown);
  // A link to it is a link to a missing page there.
  EXPECT_EQ(mine->graph().dead_link_count(), all->graph().dead_link_count() + 1);

  engine::context::SiteContext site = engine::context::build_site_context(*mine, "vault");
  // The site context was built from the reader's own index, which already lacks the page. Marking
  // the denied slugs on top must therefore do no harm: the vault's three pages come out as the two
  // that remain.
  site.mark_denied(viewer.denied_slugs());
  for (const auto& p : site.pages) EXPECT_NE(p.title, "Xenolith");
  EXPECT_EQ(site.pages.size(), 2u);
}

// Two separate ways to have no caller: a request without a cookie in collaborative mode, and a
// valid session while the mode is off. The second must also yield the plain show verdict for a
// page the policy denies.
TEST(Viewer, NobodyIsRestrictedOutsideCollaborativeModeOrWithoutACaller) {
  CollabVault v;
  http::Request anonymous;
  EXPECT_FALSE(viewer_for(*v.state, anonymous).caller);
  // Switched off after the anonymous check and before viewer_for, so the session created next is
  // real but must be ignored.
  v.state->collab = false;
  http::Request q = with_session(v, "reader-1");
  const Viewer viewer = viewer_for(*v.state, q);
  EXPECT_FALSE(viewer.caller);
  EXPECT_FALSE(viewer.restricted());
  EXPECT_EQ(page_verdict(*v.state, viewer, "xenolith"), PageVerdict::show);
}

TEST(Viewer, TheVerdictOnADeniedPageFollowsTitleVisibilityAndTheMode) {
  // Denies reader-1 the page and ranks that rule above the default one that grants reading.
  // Without the prefer line the two rules would conflict with no stated winner. The cases below
  // put different visibility facts in front of it.
  const std::string deny =
      "(normally no-xenolith (authenticated \"reader-1\") (not (can-read \"reader-1\" \"xenolith\")))\n"
      "(prefer no-xenolith r-default-read)\n";
  struct Case {
    std::string policy;
    PageVerdict reader;
  };
  // The mode sets the outcome for the whole vault, and a fact about one reader and page overrides
  // it both ways: hidden-from hides under transparent, visible-title shows the title under hidden.
  // With no mode stated, the outcome is restricted.
  const std::vector<Case> cases = {
      {"(given (visibility-mode hidden))\n" + deny, PageVerdict::hidden},
      {"(given (visibility-mode mixed))\n" + deny, PageVerdict::restricted},
      {"(given (visibility-mode transparent))\n" + deny, PageVerdict::restricted},
      {deny, PageVerdict::restricted},
      {"(given (visibility-mode transparent))\n(given (hidden-from \"reader-1\" \"xenolith\"))\n" + deny,
       PageVerdict::hidden},
      {"(given (visibility-mode hidden))\n(given (visible-title \"reader-1\" \"xenolith\"))\n" + deny,
       PageVerdict::restricted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    // The policy goes in through the constructor, so each case needs a vault of its own.
    CollabVault v(c.policy);
    http::Request reader = with_session(v, "reader-1");
    const Viewer rv = viewer_for(*v.state, reader);
    EXPECT_EQ(page_verdict(*v.state, rv, "xenolith"), c.reader);
    // Listings agree with the page: a hidden page is left out, another
    // denied one shows its title alone.
    // A hidden page is not in the reader's vault at all; another denied
    // one is, showing its title alone.
    const bool hidden = c.reader == PageVerdict::hidden;
    EXPECT_EQ(rv.index(*v.state)->is_page("Xenolith"), !hidden);
    // The hidden case expects shown, which looks reversed. The page is absent from that reader's
    // index, so the graph has no node to restrict and the viewer has nothing special to say about
    // the name.
    EXPECT_EQ(rv.graph_node("Xenolith"), hidden ? Viewer::NodeShow::shown : Viewer::NodeShow::restricted);
    // The verdict must not depend on the case of the slug, or another spelling of the address
    // would get a different answer.
    EXPECT_EQ(page_verdict(*v.state, rv, "XENOLITH"), c.reader);
    EXPECT_EQ(page_verdict(*v.state, rv, "public"), PageVerdict::show);
    // The rule names reader-1 only, so the same policy leaves the owner's view whole in every
    // mode.
    http::Request owner = with_session(v, "owner-1");
    EXPECT_EQ(page_verdict(*v.state, viewer_for(*v.state, owner), "xenolith"), PageVerdict::show);
  }
}

TEST(Gates, ReadAndEditRefusalsAre403AclDenied) {
  CollabVault v;
  const Caller reader{"reader-1", false};
  const Caller owner{"owner-1", false};
  EXPECT_TRUE(may_read(*v.state, reader, "Public"));
  EXPECT_FALSE(may_read(*v.state, reader, "xenolith"));
  EXPECT_FALSE(may_edit(*v.state, reader, "Public"));
  EXPECT_TRUE(may_edit(*v.state, owner, "Public"));
  // Permission is decided from the policy, not from the file's existence; otherwise nobody could
  // create a page.
  EXPECT_TRUE(may_edit(*v.state, owner, "not/yet/written"));
  // What a route answers each refusal with.
  const http::Response denied = read_denied();
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find("ACL_DENIED"), std::string::npos);
  EXPECT_NE(denied.body.find("you do not have read access to this page"), std::string::npos);
  EXPECT_NE(edit_denied().body.find("you do not have edit access to this page"), std::string::npos);
  // The same restriction in two forms: this table is keyed by page name ("Xenolith"), the one
  // after it by slug ("xenolith"). Looking up one kind of key in the other table finds nothing.
  EXPECT_EQ(restricted_page_names(*v.state, "reader-1"),
            (std::map<std::string, acl::VisibilityMode>{{"Xenolith", acl::VisibilityMode::hidden}}));
  EXPECT_EQ(restricted_tree_slugs(*v.state, "reader-1"),
            (std::map<std::string, acl::TreeRestriction>{{"xenolith", acl::TreeRestriction::hidden}}));
  EXPECT_TRUE(restricted_page_names(*v.state, "owner-1").empty());
}

TEST(Gates, AReadersTablesAreKeptUntilTheCacheEmpties) {
  CollabVault v;
  AccessGate& gate = *v.state->access;
  auto pages = gate.pages(v.state->index->read());
  auto first = gate.denied(pages, "reader-1");
  // These comparisons are of the handles, not of the contents: an equal handle means that the
  // table was reused. After the cache is cleared the handle differs although the slugs in it are
  // the same.
  EXPECT_EQ(gate.denied(pages, "reader-1"), first);
  EXPECT_NE(gate.denied(pages, "owner-1"), first);
  EXPECT_TRUE(gate.denied(pages, "owner-1")->slugs.empty());
  gate.control().cache().clear();
  auto again = gate.denied(pages, "reader-1");
  EXPECT_NE(again, first);
  EXPECT_EQ(again->slugs, first->slugs);
}

TEST(Gates, TheQuestionPagesFollowTheIndex) {
  CollabVault v;
  auto first = v.state->access->pages(v.state->index->read());
  // Equal handles again: while the index stays the same, the page set is not built anew.
  EXPECT_EQ(first, v.state->access->pages(v.state->index->read()));
  EXPECT_EQ(first->pages.slugs().size(), 3u);
  v.vault.write("Fourth.md", "# Fourth\n");
  // Writing the file does not touch the index in memory. The vault is loaded again past its cache
  // and swapped in, and only then does the count go from three to four.
  auto loaded = vault::load({.dir = v.vault.root(), .no_cache = true});
  ASSERT_TRUE(loaded);
  v.state->index->replace(
      std::make_shared<const engine::VaultIndex>(std::make_shared<const vault::LoadedVault>(std::move(*loaded))));
  EXPECT_EQ(v.state->access->pages(v.state->index->read())->pages.slugs().size(), 4u);
}

TEST(AccessDeniedPage, NamesThePageTheAdminsAndTheWayToAsk) {
  CollabVault v;
  // The title and the slug both contain markup, because they land in different places: the title
  // in text, the slug in a query string and in an attribute.
  const http::Response r = access_denied_page(*v.state, "Plans <b>", "team/plans </script>");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
  // The request goes out from the theme's script, which reads the page
  // from the button.
  for (const char* part :
       {"<title>Access Denied</title>", "<h1>\xF0\x9F\x94\x92 Plans &lt;b&gt;</h1>",
        "<p>You don't have access to this page.</p>", ">Contact ", "Olive Owner", "Ada Admin",
        " to request access.</p>",
        "href=\"/api/acl/explain?page=team&#x2f;plans%20%3C&#x2f;script%3E&amp;action=read\">Why?</a>", "id=\"ar-btn\"",
        "data-page=\"team&#x2f;plans &lt;&#x2f;script&gt;\"", "id=\"ar-status\"",
        "<script src=\"/_static/access-request.js\"></script>"})
    EXPECT_NE(r.body.find(part), std::string::npos) << part;
  // The button must carry no inline handler, which would place the slug inside script text. It
  // stays in data-page as plain data.
  EXPECT_EQ(r.body.find("onclick=\"requestAccess"), std::string::npos);
  EXPECT_EQ(r.body.find("plans </script"), std::string::npos);
}

TEST(AccessDeniedPage, NothingOfTheSlugLeavesItsAttribute) {
  CollabVault v;
  // Mixes characters that matter in markup, in a query string and in script text. The two
  // three-byte sequences are the line and paragraph separators U+2028 and U+2029, which pass into
  // the attribute unchanged.
  const std::string slug = "x</script><b>&\xE2\x80\xA8\xE2\x80\xA9\"y";
  const http::Response r = access_denied_page(*v.state, "P <1>", slug);
  EXPECT_NE(r.body.find("<h1>🔒 P &lt;1&gt;</h1>"), std::string::npos);
  EXPECT_NE(r.body.find("data-page=\"x&lt;&#x2f;script&gt;&lt;b&gt;&amp;\xE2\x80\xA8\xE2\x80\xA9&quot;y\""),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("<b>"), std::string::npos);
  // Two encodings in a row: percent-encoding turns "<" into %3C but leaves the slash, which HTML
  // escaping then turns into &#x2f;. The ampersand must become %26, or it would start a new query
  // parameter.
  EXPECT_NE(r.body.find("/api/acl/explain?page=x%3C&#x2f;script%3E%3Cb%3E%26"), std::string::npos);
}

TEST(AccessDeniedPage, WithoutAdminsThereIsNoContactLine) {
  CollabVault v;
  // Both profiles have to go, since the page names the owner as well as the admin as contacts.
  for (const char* id : {"owner-1", "admin-1"}) ASSERT_TRUE(user::remove_profile(v.vault.root(), id));
  const http::Response r = access_denied_page(*v.state, "Plans", "plans");
  EXPECT_EQ(r.body.find("Contact "), std::string::npos);
}

}  // namespace
}  // namespace skav::web
