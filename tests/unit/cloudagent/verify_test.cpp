/*
 * Tests the socket code's certificate decisions without a handshake. One table feeds
 * cloud_ssl_verify_decide plain values: a verdict, an X509 error, the chain depth, the subject's
 * name and a policy. The other builds bare certificates in memory and reads the common name back
 * from them.
 */
#include "cloud_socket.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <utility>
#include <vector>

namespace {

// The policy's build time, the earliest clock value taken as plausible. At kBuild - 1 a date error
// is still accepted; at kBuild itself it is refused.
constexpr int64_t kBuild = 1790000000;

TEST(Verify, CertificateDecisions)
{
    struct Case {
        const char *name;
        int ok, err, depth;
        const char *subject_cn;
        const char *cn;
        int verify_time;
        int64_t now;
        int accept;
    };
    const char *leaf = "cloud.example.com";
    // With verify_time 0 and an implausible clock the two date errors are accepted, but an unknown
    // issuer is refused even then, and verify_time 1 makes dates count whatever the clock says. A
    // null or empty cn skips the name comparison. Otherwise the whole name must match, letter case
    // included, and a missing CN is a refusal.
    const Case cases[] = {
        {"chain ok, no name wanted", 1, 0, 0, leaf, nullptr, 0, kBuild + 1, 1},
        {"empty expected name", 1, 0, 0, leaf, "", 0, kBuild + 1, 1},
        {"name matches at the end", 1, 0, 0, leaf, "cloud.example.com", 0, kBuild + 1, 1},
        {"other name", 1, 0, 0, leaf, "other.example.com", 0, kBuild + 1, 0},
        {"longer name", 1, 0, 0, "cloud.example.com.evil", "cloud.example.com", 0, kBuild + 1, 0},
        {"prefix of the name", 1, 0, 0, leaf, "cloud.example.com.x", 0, kBuild + 1, 0},
        {"letter case counts", 1, 0, 0, leaf, "Cloud.example.com", 0, kBuild + 1, 0},
        {"no CN at all", 1, 0, 0, nullptr, "cloud.example.com", 0, kBuild + 1, 0},
        {"intermediate never compared", 1, 0, 1, "Maker CA", "cloud.example.com", 0, kBuild + 1, 1},
        {"expired, clock unset", 0, X509_V_ERR_CERT_HAS_EXPIRED, 0, leaf, nullptr, 0, 0, 1},
        {"not yet valid, clock unset", 0, X509_V_ERR_CERT_NOT_YET_VALID, 0, leaf, nullptr, 0, kBuild - 1, 1},
        {"expired, clock plausible", 0, X509_V_ERR_CERT_HAS_EXPIRED, 0, leaf, nullptr, 0, kBuild, 0},
        {"not yet valid, clock plausible", 0, X509_V_ERR_CERT_NOT_YET_VALID, 0, leaf, nullptr, 0, kBuild + 9, 0},
        {"expired, dates enforced", 0, X509_V_ERR_CERT_HAS_EXPIRED, 0, leaf, nullptr, 1, 0, 0},
        {"unknown issuer, clock unset", 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 0, leaf, nullptr, 0, 0, 0},
        {"host name mismatch", 0, X509_V_ERR_HOSTNAME_MISMATCH, 0, leaf, nullptr, 0, 0, 0},
        {"self signed", 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0, leaf, nullptr, 0, kBuild + 1, 0},
    };
    for (const Case &c : cases) {
        CloudVerifyPolicy policy{c.cn, c.verify_time, c.now, kBuild};
        EXPECT_EQ(cloud_ssl_verify_decide(c.ok, c.err, c.depth, c.subject_cn, policy), c.accept) << c.name;
    }
}

// Subjects built entry by entry; the name must come from the CN entry, never
// from "/CN=" text inside another field.
TEST(Verify, CommonNameIsReadFromItsOwnEntries)
{
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, std::string>> entries;
        int result;
        const char *cn;
    };
    // Result 1 means a name was found, 0 that there is no CN entry, -1 that the entry is refused.
    // The last row passes the length 23 (17 characters, the zero byte, 5 more) because a string
    // built from the literal alone would stop at the zero byte and test a plain name.
    const Case cases[] = {
        {"plain", {{"O", "Maker"}, {"CN", "cloud.example.com"}}, 1, "cloud.example.com"},
        {"CN text inside O", {{"O", "x/CN=cloud.example.com"}, {"CN", "other.example.com"}}, 1, "other.example.com"},
        {"CN text inside O, no CN", {{"O", "x/CN=cloud.example.com"}}, 0, nullptr},
        {"first of two CNs", {{"CN", "first.example.com"}, {"CN", "second.example.com"}}, 1, "first.example.com"},
        {"zero byte inside", {{"CN", std::string("cloud.example.com\0.evil", 23)}}, -1, nullptr},
    };
    for (const Case &c : cases) {
        X509 *cert = X509_new();
        // The name belongs to the certificate and is edited in place, so X509_free releases it
        // too.
        X509_NAME *name = X509_get_subject_name(cert);
        // Location -1 appends, so entries keep the table's order, which decides the row with two
        // CNs.
        for (const auto &[field, value] : c.entries)
            ASSERT_EQ(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                                 reinterpret_cast<const unsigned char *>(value.data()),
                                                 static_cast<int>(value.size()), -1, 0),
                      1);
        char out[64];
        EXPECT_EQ(cloud_x509_common_name(cert, out, sizeof(out)), c.result) << c.name;
        if (c.cn) {
            EXPECT_STREQ(out, c.cn) << c.name;
        }
        X509_free(cert);
    }
    // Nine characters and a terminator do not fit into four bytes. The call has to fail here, not
    // return a shortened name.
    char tiny[4];
    X509 *cert = X509_new();
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("long.name"), -1, -1, 0);
    EXPECT_EQ(cloud_x509_common_name(cert, tiny, sizeof(tiny)), -1);
    X509_free(cert);
}

} // namespace
