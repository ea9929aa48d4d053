// The methods asked side by side give the answer the sequential order gives,
// with no more queries. Each fake method answers or stays silent per attempt;
// an answer is a datagram the fake sends to its own socket, so it is there as
// soon as the worker waits.
#include "names/name_cache.h"
#include "names/name_query.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace {

struct Attempt {
	bool answers;
	int result;
	std::string name;
};
const Attempt SILENT{false, 0, ""};

struct Fake {
	char which;
	std::vector<Attempt> attempts;  // per attempt; missing ones are silent
	int asked = 0;
};
Fake fake_n{'n', {}}, fake_m{'m', {}};
std::string asked_order;

const Attempt &attempt_of(const Fake &f, int attempt)
{
	return attempt <= static_cast<int>(f.attempts.size()) ? f.attempts[static_cast<size_t>(attempt - 1)] : SILENT;
}

bool fake_ask(Fake &f, PendingQuery &q)
{
	q.id = static_cast<uint16_t>(++f.asked);
	asked_order += f.which;
	sockaddr_in self{};
	self.sin_family = AF_INET;
	self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof self;
	if (bind(q.sock.fd(), reinterpret_cast<sockaddr *>(&self), sizeof self) != 0 ||
	    getsockname(q.sock.fd(), reinterpret_cast<sockaddr *>(&self), &len) != 0)
		return false;
	if (attempt_of(f, q.id).answers)
		sendto(q.sock.fd(), "a", 1, 0, reinterpret_cast<sockaddr *>(&self), sizeof self);
	return true;
}

int fake_answer(Fake &f, PendingQuery &q, NameBuffer &name)
{
	char byte;
	if (recv(q.sock.fd(), &byte, 1, MSG_DONTWAIT) != 1)
		return 0;
	const Attempt &a = attempt_of(f, q.id);
	if (a.result != 0 && !name.assign(a.name.data(), a.name.size()))
		return 0;
	return a.result;
}

bool ask_n(const char *, PendingQuery &q) { return fake_ask(fake_n, q); }
bool ask_m(const char *, PendingQuery &q) { return fake_ask(fake_m, q); }
int answer_n(PendingQuery &q, NameBuffer &name) { return fake_answer(fake_n, q, name); }
int answer_m(PendingQuery &q, NameBuffer &name) { return fake_answer(fake_m, q, name); }
const QueryHalves halves_n{ask_n, answer_n};
const QueryHalves halves_m{ask_m, answer_m};

// The same fakes as whole query functions: ask, one wait, answer.
int query_n(const char *a, NameBuffer &name, int t) { return query_by_halves(halves_n, a, name, t); }
int query_m(const char *a, NameBuffer &name, int t) { return query_by_halves(halves_m, a, name, t); }

struct Outcome {
	int len;
	std::string name;
	char method;  // 'n', 'm' or 0
	int asked_n, asked_m;
	std::string order;
};

// One worker's queries with the remembered method given ('n', 'm' or 0);
// side by side when parallel, else in the sequential order.
Outcome run(bool parallel, char remembered, const std::vector<Attempt> &n, const std::vector<Attempt> &m)
{
	fake_n = {'n', n};
	fake_m = {'m', m};
	asked_order.clear();
	// Short time-outs: 20 ms, then 40 ms.
	QueryMethod qm{QUERY_METHOD_MDNS, 20, query_m, nullptr, nullptr, parallel ? &halves_m : nullptr};
	QueryMethod qn{QUERY_METHOD_NBNS, 20, query_n, nullptr, &qm, parallel ? &halves_n : nullptr};
	QueryMethod registry{0, 0, nullptr, nullptr, &qn, nullptr};
	const QueryMethod *method = remembered == 'n' ? &qn : remembered == 'm' ? &qm : nullptr;
	NameBuffer name;
	int len = name_query_methods(&registry, method, "192.168.0.9", name);
	char which = method == &qn ? 'n' : method == &qm ? 'm' : 0;
	return {len, len > 0 ? name.text() : "", which, fake_n.asked, fake_m.asked, asked_order};
}

TEST(ParallelMethods, SameAnswerAsTheSequentialOrderAndNoMoreQueries)
{
	const Attempt nas{true, 3, "NAS"}, tv{true, 2, "tv"}, empty{true, 1, std::string("\0", 1)};
	const Attempt stray{true, 0, ""};  // a datagram that is no answer
	struct Case {
		const char *what;
		char remembered;
		std::vector<Attempt> n, m;
		std::string parallel_order;  // the order the requests went out side by side
	};
	const Case cases[] = {
		{"both answer: NetBIOS comes first", 0, {nas}, {tv}, "nm"},
		{"only mDNS answers", 0, {}, {tv}, "nmn"},
		{"NetBIOS answers its second attempt", 0, {SILENT, nas}, {tv}, "nmn"},
		{"nobody answers", 0, {}, {}, "nmnm"},
		{"a stray datagram fails the attempt", 0, {stray, nas}, {}, "nmn"},
		{"an empty name ends NetBIOS", 0, {empty, nas}, {tv}, "nm"},
		{"remembered mDNS answers alone", 'm', {nas}, {tv}, "m"},
		{"remembered mDNS silent: NetBIOS joins its second attempt", 'm', {nas}, {}, "mmn"},
		{"remembered mDNS answers late, before NetBIOS", 'm', {nas}, {SILENT, tv}, "mmn"},
		{"remembered NetBIOS silent, nobody answers", 'n', {}, {}, "nnmm"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Outcome seq = run(false, c.remembered, c.n, c.m);
		Outcome par = run(true, c.remembered, c.n, c.m);
		EXPECT_EQ(par.len, seq.len);
		EXPECT_EQ(par.name, seq.name);
		EXPECT_EQ(par.method, seq.method);
		EXPECT_LE(par.asked_n, 2);
		EXPECT_LE(par.asked_m, 2);
		EXPECT_EQ(par.order, c.parallel_order);
	}
}

long long elapsed_ms(const struct timespec &from, const struct timespec &to)
{
	return (to.tv_sec - from.tv_sec) * 1000LL + (to.tv_nsec - from.tv_nsec) / 1000000;
}

TEST(ParallelMethods, AnswerArrivesAfterTheFirstMethodFailedNotBefore)
{
	// mDNS answers at once, but the result waits for NetBIOS to fail twice,
	// each attempt for its whole time-out. Each run starts in the last 30
	// microseconds of a millisecond, so that the first wait is computed in
	// the next one: a deadline counted from the start's millisecond rounded
	// down would then end the attempt almost a millisecond early.
	for (int run_no = 0; run_no < 3; run_no++) {
		struct timespec t0, t1;
		do
			clock_gettime(CLOCK_MONOTONIC, &t0);
		while (t0.tv_nsec % 1000000 < 970000);
		Outcome par = run(true, 0, {}, {{true, 2, "tv"}});
		clock_gettime(CLOCK_MONOTONIC, &t1);
		EXPECT_EQ(par.name, "tv");
		EXPECT_GE(elapsed_ms(t0, t1), 60) << "20 ms and 40 ms of NetBIOS attempts";
	}
}

}  // namespace
