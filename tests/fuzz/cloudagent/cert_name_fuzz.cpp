// Any certificate subject through the agent's verification callback, with the
// expected name of the configuration: at depth 0 of an otherwise valid chain a
// certificate is accepted only when one of its common-name entries is exactly the
// expected name, and a subject of just that common name is always accepted.
//
// Input: [flags][expected-name length][expected name][entries: kind, length, bytes...]
#include "cloud_socket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const int kinds[] = {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_countryName,
		     NID_localityName};
const int errors[] = {X509_V_OK, X509_V_ERR_CERT_HAS_EXPIRED, X509_V_ERR_CERT_NOT_YET_VALID,
		      X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY};

struct Entry {
	int nid;
	std::string value;
};

bool plain(const std::string &s)
{
	for (unsigned char c : s)
		if (c < 0x21 || c > 0x7e || c == '/' || c == '\\' || c == '=' || c == ',' || c == '+')
			return false;
	return !s.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static SSL_CTX *ssl_ctx = SSL_CTX_new(TLS_method());
	static SSL *ssl = SSL_new(ssl_ctx);
	if (size < 2 || !ssl)
		return 0;
	const uint8_t flags = data[0];
	size_t off = 2, len = data[1];
	if (len > size - off)
		len = size - off;
	std::string expected(reinterpret_cast<const char *>(data + off), len);
	expected.resize(strnlen(expected.c_str(), expected.size()));  // a C string in the configuration
	off += len;
	std::vector<Entry> entries;
	while (off + 2 <= size) {
		Entry e{kinds[data[off] % (sizeof kinds / sizeof kinds[0])], {}};
		len = data[off + 1];
		off += 2;
		if (len > size - off)
			len = size - off;
		e.value.assign(reinterpret_cast<const char *>(data + off), len);
		off += len;
		entries.push_back(e);
	}

	X509 *cert = X509_new();
	X509_NAME *name = X509_NAME_new();
	std::vector<Entry> stored;
	for (const Entry &e : entries) {
		if (X509_NAME_add_entry_by_NID(name, e.nid, V_ASN1_UTF8STRING,
					       reinterpret_cast<const unsigned char *>(e.value.data()),
					       static_cast<int>(e.value.size()), -1, 0) == 1)
			stored.push_back(e);
	}
	X509_set_subject_name(cert, name);
	X509_NAME_free(name);

	CloudSocket socket{};
	socket.expectedCn = (flags & 1) ? const_cast<char *>(expected.c_str()) : nullptr;
	socket.verifyTime = (flags >> 1) & 1;
	SSL_set_app_data(ssl, &socket);
	X509_STORE *store = X509_STORE_new();
	X509_STORE_CTX *sctx = X509_STORE_CTX_new();
	if (!store || !sctx || X509_STORE_CTX_init(sctx, store, cert, nullptr) != 1)
		abort();
	X509_STORE_CTX_set_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx(), ssl);
	X509_STORE_CTX_set_current_cert(sctx, cert);
	const int depth = (flags >> 2) & 1;
	const int err = errors[(flags >> 3) % (sizeof errors / sizeof errors[0])];
	X509_STORE_CTX_set_error_depth(sctx, depth);
	X509_STORE_CTX_set_error(sctx, err);
	const int ok = err == X509_V_OK;

	const int accepted = cloud_ssl_verify_callback(ok, sctx);
	if (accepted != 0 && accepted != 1)
		abort();
	if (ok && depth == 0 && socket.expectedCn && !expected.empty()) {
		bool named = false;
		for (const Entry &e : stored)
			named |= e.nid == NID_commonName && e.value == expected;
		if (accepted && !named)
			abort();
		if (!accepted && stored.size() == 1 && named && plain(expected))
			abort();
	}
	if (ok && (depth != 0 || !socket.expectedCn || expected.empty()) && !accepted)
		abort();  // nothing to compare: a valid chain passes
	X509_STORE_CTX_free(sctx);
	X509_STORE_free(store);
	X509_free(cert);
	return 0;
}
