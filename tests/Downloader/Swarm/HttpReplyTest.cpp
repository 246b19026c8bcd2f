/*
 * Feeds canned HTTP replies to the parser in memory, with no socket, and checks the URL, request
 * and redirect helpers on plain strings. A parser takes its body limit at construction, is fed the
 * reply in pieces of any size, and hands over the result on Finish. The main test parses each
 * reply whole, then cut in two at every position, then byte by byte, so a token torn between two
 * reads must not change the outcome. The other tests cover overlong header lines, splitting a URL
 * into host, port and path, and the redirect rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "Swarm/HttpReply.h"

namespace {

using namespace Downloader::HttpReply;

// split must not exceed reply.size(), or the second length wraps round. At 0 or at the full size
// one of the two feeds is empty, which the parser has to accept.
Parser::Result Parse(const std::string& reply, size_t limit, size_t split) {
    Parser parser(limit);
    parser.Feed(reply.data(), split);
    parser.Feed(reply.data() + split, reply.size() - split);
    return parser.Finish();
}

TEST(HttpReply, RepliesParseTheSameSplitAnywhere) {
    struct Case {
        const char* name;
        std::string reply;
        size_t limit;
        uint32_t status;
        // Tells an empty body from none: a 200 with Content-Length 0 has a body of no bytes, while
        // the 404 has none although three bytes follow its header.
        bool hasBody;
        std::string body;
        std::string redirect;
        // True just for replies that go past limit, such as 40 bytes against 32; the status read
        // before that is still reported. An error status or a bad range is no failure here.
        bool failed;
    } cases[] = {
        {"length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1024, 200, true, "hello", "", false},
        {"bytes past the length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", 1024, 200, true, "abc", "",
         false},
        {"empty", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\nabc", 1024, 200, true, "", "", false},
        {"bare line feeds", "HTTP/1.1 200 OK\nServer: x\n\nd8:intervali5ee", 1024, 200, true, "d8:intervali5ee", "",
         false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n", 1024,
         200, true, "abcdefghi", "", false},
        {"range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9/100\r\n\r\n0123456789", 1024, 206, true,
         "0123456789", "", false},
        {"bad range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 9-0/100\r\n\r\n0123456789", 1024, 206, false, "",
         "", false},
        {"not found", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 1024, 404, false, "", "", false},
        {"no reason phrase", "HTTP/1.0 200\r\n\r\nbody", 1024, 0, false, "", "", false},
        {"redirect", "HTTP/1.0 302 Found\r\nlocation: http://other:81/a?b\r\n\r\n", 1024, 302, false, "",
         "http://other:81/a?b", false},
        {"other encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b..", 1024, 200, true, "", "",
         false},
        {"backspace", "HTTP/1.0 200 OK\r\nContent-Lengthx\b: 2\r\n\r\nab", 1024, 200, true, "ab", "", false},
        {"length past the limit", "HTTP/1.0 200 OK\r\nContent-Length: 10000000000\r\n\r\nabc", 1024, 200, false, "", "",
         true},
        {"body past the limit", "HTTP/1.0 200 OK\r\n\r\n" + std::string(40, 'x'), 32, 200, false, "", "", true},
        {"chunks past the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nabc", 2, 200, false,
         "", "", true},
    };
    for (const Case& c : cases) {
        const Parser::Result whole = Parse(c.reply, c.limit, c.reply.size());
        EXPECT_EQ(whole.status, c.status) << c.name;
        EXPECT_EQ(whole.hasBody, c.hasBody) << c.name;
        EXPECT_EQ(whole.body, c.body) << c.name;
        EXPECT_EQ(whole.redirect, c.redirect) << c.name;
        EXPECT_EQ(whole.failed, c.failed) << c.name;
        // Starts with an empty first piece and stops short of the full size, which the whole parse
        // above already covered. The cuts fall inside line ends, header names and chunk sizes too.
        for (size_t split = 0; split < c.reply.size(); ++split) {
            const Parser::Result part = Parse(c.reply, c.limit, split);
            EXPECT_EQ(part.status, whole.status) << c.name << " split at " << split;
            EXPECT_EQ(part.body, whole.body) << c.name << " split at " << split;
            EXPECT_EQ(part.failed, whole.failed) << c.name << " split at " << split;
        }
        // One cut tests a single boundary; here the parser has to carry its state across every
        // byte.
        Parser bytewise(c.limit);
        for (char byte : c.reply)
            bytewise.Feed(&byte, 1);
        EXPECT_EQ(bytewise.Finish().body, whole.body) << c.name;
    }
}

TEST(HttpReply, OverlongHeaderLinesAreCutNotBuffered) {
    // The limit of 64 applies to the body alone: a megabyte of header passes through and the
    // two-byte body still arrives.
    Parser parser(64);
    const std::string start = "HTTP/1.0 200 OK\r\nServer: ";
    parser.Feed(start.data(), start.size());
    const std::string filler(1 << 20, 'a');
    parser.Feed(filler.data(), filler.size());
    parser.Feed("\r\n\r\nok", 6);
    // A kept line holds kLineCapacity - 1 characters, and "Server: " takes 8 of them. The name is
    // looked up in another case than it was sent.
    EXPECT_EQ(parser.Header("server").size(), kLineCapacity - 1 - 8);
    EXPECT_EQ(parser.Finish().body, "ok");
}

TEST(HttpReply, SplitsUrlsAndFormatsTheRequest) {
    struct Case {
        const char* url;
        bool ok;
        uint32_t port;
        const char* host;
        const char* path;
    } cases[] = {
        {"http://tracker.example:8080/announce?info_hash=x", true, 8080, "tracker.example", "/announce?info_hash=x"},
        {"HTTP://Tracker.Example", true, 80, "Tracker.Example", ""},
        {"http:\\\\host/p", true, 80, "host", "/p"},
        {"host:6969", false, 6969, "host", ""},
        {"host/a/b", true, 80, "host", "/a/b"},
    };
    // The outputs are compared even where the split is refused, since "host:6969" answers false
    // yet fills in port and host. Without a port in the URL the result is 80, and the host keeps
    // its case.
    for (const Case& c : cases) {
        uint32_t port = 0;
        std::string host;
        std::string path;
        EXPECT_EQ(SplitHttpUrl(c.url, port, host, 2049, path, 2049), c.ok) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
    }
    uint32_t port = 0;
    std::string host;
    std::string path;
    // A host of 2049 characters does not fit a bound of 2049, and the URL is refused instead of
    // cut.
    EXPECT_FALSE(SplitHttpUrl("http://" + std::string(2049, 'h') + "/", port, host, 2049, path, 2049));
    EXPECT_EQ(FormatGetRequest("/announce?a=1", "tracker.example"),
              "GET /announce?a=1 HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Halvorix Downloader 2.2\r\n"
              "Host: tracker.example\r\nAccept: */*\r\n\r\n");
}

TEST(HttpReply, RedirectsOnlyToHttpAndAtMostFive) {
    struct Case {
        const char* location;
        // Redirects already followed: with 4 behind it a fifth is accepted, with 5 a sixth is not.
        uint32_t sofar;
        bool accepted;
    } cases[] = {
        {"http://a/b", 0, true}, {"HTTP://a/b", 4, true},   {"http://a/b", 5, false}, {"https://a/b", 0, false},
        {"ftp://a/b", 0, false}, {"file:///etc", 0, false}, {"/relative", 0, false},  {"http://", 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AcceptRedirect(c.location, c.sofar), c.accepted) << c.location << " " << c.sofar;
}

}  // namespace
