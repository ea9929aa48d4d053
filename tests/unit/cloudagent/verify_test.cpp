#include "cloud_socket.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

namespace {

constexpr int64_t kBuild = 1790000000;

TEST(Verify, CertificateDecisions)
{
    struct Case {
        const char *name;
        int ok, err, depth;
        const char *subject;
        const char *cn;
        int verify_time;
        int64_t now;
        int accept;
    };
    const char *leaf = "/C=CN/O=Maker/CN=cloud.example.com";
    const Case cases[] = {
        {"chain ok, no name wanted", 1, 0, 0, leaf, nullptr, 0, kBuild + 1, 1},
        {"empty expected name", 1, 0, 0, leaf, "", 0, kBuild + 1, 1},
        {"name matches at the end", 1, 0, 0, leaf, "cloud.example.com", 0, kBuild + 1, 1},
        {"name matches before a slash", 1, 0, 0, "/CN=cloud.example.com/O=Maker", "cloud.example.com", 0, kBuild, 1},
        {"other name", 1, 0, 0, leaf, "other.example.com", 0, kBuild + 1, 0},
        {"longer name", 1, 0, 0, "/CN=cloud.example.com.evil", "cloud.example.com", 0, kBuild + 1, 0},
        {"prefix of the name", 1, 0, 0, leaf, "cloud.example.com.x", 0, kBuild + 1, 0},
        {"letter case counts", 1, 0, 0, leaf, "Cloud.example.com", 0, kBuild + 1, 0},
        {"no CN at all", 1, 0, 0, "/C=CN/O=Maker", "cloud.example.com", 0, kBuild + 1, 0},
        {"intermediate never compared", 1, 0, 1, "/CN=Maker CA", "cloud.example.com", 0, kBuild + 1, 1},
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
        EXPECT_EQ(cloud_ssl_verify_decide(c.ok, c.err, c.depth, c.subject, policy), c.accept) << c.name;
    }
}

} // namespace
