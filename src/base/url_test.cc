/*
 * Tests URL parsing of hierarchical, opaque, empty-host, userinfo and bracketed IPv6 forms, query
 * decoding and encoding, and loopback host detection.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(UrlTest, GenericForms) {
  auto a = ParseUrl("wss://gw.example:8443/ws/vesk?x=1#f");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->scheme, "wss");
  EXPECT_EQ(a->host, "gw.example:8443");
  EXPECT_EQ(a->Hostname(), "gw.example");
  EXPECT_EQ(a->Port(), "8443");
  EXPECT_EQ(a->path, "/ws/vesk");
  EXPECT_EQ(a->raw_query, "x=1");
  EXPECT_EQ(a->fragment, "f");

  auto opaque = ParseUrl("vesk:pair?code=AB12");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "pair");
  EXPECT_EQ(opaque->raw_query, "code=AB12");

  auto empty_host = ParseUrl("vesk:///pair?code=1");
  ASSERT_TRUE(empty_host);
  EXPECT_TRUE(empty_host->has_authority);
  EXPECT_EQ(empty_host->host, "");
  EXPECT_EQ(empty_host->path, "/pair");

  auto host = ParseUrl("VESK://pair?code=1");
  ASSERT_TRUE(host);
  EXPECT_EQ(host->scheme, "vesk");
  EXPECT_EQ(host->host, "pair");

  auto user = ParseUrl("https://u:p@h.example/base");
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->has_userinfo);
  EXPECT_EQ(user->userinfo, "u:p");
  EXPECT_EQ(user->Hostname(), "h.example");

  auto v6 = ParseUrl("http://[::1]:8787/api");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8787");

  // Failures in turn: an empty scheme before the colon, a control byte, a non-hex escape.
  EXPECT_FALSE(ParseUrl(":nope"));
  EXPECT_FALSE(ParseUrl("http://h/\x01"));
  EXPECT_FALSE(ParseUrl("http://h/%zz"));
}

TEST(UrlTest, QueryAndForm) {
  // "%20" and "+" both decode to a space, and the repeated key keeps both values.
  auto q = ParseQuery("code=AB%2012&name=My+Laptop&code=x&empty=");
  EXPECT_EQ(QueryGet(q, "code"), "AB 12");
  EXPECT_EQ(QueryGet(q, "name"), "My Laptop");
  EXPECT_EQ(q["code"].size(), 2u);
  EXPECT_EQ(QueryGet(q, "empty"), "");
  Error err;
  // Only the bad "a" piece is dropped; "b" is still parsed while err holds the first failure.
  auto bad = ParseQuery("a=%zz&b=2", &err);
  EXPECT_EQ(QueryGet(bad, "b"), "2");
  EXPECT_FALSE(err.message().empty());
  // Keys come out sorted and the '&' inside a value is escaped as "%26".
  EXPECT_EQ(EncodeQuery({{"name", {"My Laptop"}}, {"code", {"a&b"}}}), "code=a%26b&name=My+Laptop");
}

TEST(UrlTest, Loopback) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"", "0.0.0.0", "10.0.0.1", "example.com", "localhost.evil", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

}  // namespace
}  // namespace vesk
