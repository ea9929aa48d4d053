// uloop: timeouts, fd watches, run/end semantics, signals and processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

namespace {

// Runs uloop with timers, descriptor watches, signals and child processes, and checks what was
// called and in which order. Callbacks append names to this shared list, which the fixture clears
// before each test. NamedTimeout and Watch embed the uloop structs, and their callbacks get back
// to the outer object with container_of. The fixture initialises the loop before a test and shuts
// it down afterwards, so a test that calls uloop_done itself initialises it again. uloop_run
// returns once uloop_end or a terminating signal stops it, while uloop_run_timeout makes a single
// pass.
std::vector<std::string> trace;

struct NamedTimeout {
	uloop_timeout t{};
	std::string name;
	int rearm_ms = -1;	// >= 0: re-arm from the callback
	int rearms_left = 0;
	bool end = false;	// end the loop from the (last) callback
};

void named_cb(uloop_timeout *t)
{
	NamedTimeout *n = container_of(t, NamedTimeout, t);
	trace.push_back(n->name);
	EXPECT_FALSE(t->pending) << "callback runs after removal";
	// The counter goes down only when re-arming is enabled. With rearms_left at 3 the test is true
	// three times and then false, so the callback runs four times in all.
	bool rearmed = n->rearm_ms >= 0 && n->rearms_left-- > 0;
	if (rearmed) {
		EXPECT_EQ(uloop_timeout_set(t, n->rearm_ms), 0);
	}
	// A timer that was just re-armed does not end the loop, so end takes effect on the last firing
	// only.
	if (n->end && !rearmed)
		uloop_end();
}

class Uloop : public ::testing::Test {
protected:
	void SetUp() override
	{
		trace.clear();
		ASSERT_EQ(uloop_init(), 0);
		ASSERT_EQ(uloop_init(), 0) << "init is idempotent";
	}
	void TearDown() override { uloop_done(); }

	// The pointer stays valid when the vector grows, because only the unique_ptrs move and not the
	// timeouts they own.
	NamedTimeout *timer(const std::string &name)
	{
		timers.emplace_back(new NamedTimeout);
		NamedTimeout *n = timers.back().get();
		n->name = name;
		n->t.cb = named_cb;
		return n;
	}

	// Destroyed after TearDown, so uloop_done has let go of pending timers before their memory is
	// freed.
	std::vector<std::unique_ptr<NamedTimeout>> timers;
};

TEST_F(Uloop, TimeoutsFireInDeadlineOrderFifoAmongEquals)
{
	NamedTimeout *c = timer("c"), *a = timer("a"), *b1 = timer("b1"), *b2 = timer("b2");
	NamedTimeout *stop = timer("stop");
	stop->end = true;
	// Armed out of order on purpose: the trace must follow the deadlines and not the calls.
	uloop_timeout_set(&c->t, 30);
	uloop_timeout_set(&a->t, 0);
	// the same absolute deadline for both b's
	uloop_timeout_set(&b1->t, 10);
	// Copies the deadline, because a second uloop_timeout_set would read the clock again and could
	// land later. uloop_timeout_add takes the absolute time already stored in the struct.
	b2->t.time = b1->t.time;
	EXPECT_EQ(uloop_timeout_add(&b2->t), 0);
	uloop_timeout_set(&stop->t, 40);
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{ "a", "b1", "b2", "c", "stop" }));
}

TEST_F(Uloop, SetAgainReplacesTheDeadline)
{
	NamedTimeout *t = timer("replaced"), *sentinel = timer("sentinel");
	sentinel->end = true;
	// If this deadline survived the later call, the sentinel at 300 ms would fire first and end
	// the loop without "replaced" in the trace.
	uloop_timeout_set(&t->t, 500);
	uloop_timeout_set(&sentinel->t, 300);
	uloop_timeout_set(&t->t, 100);
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{ "replaced", "sentinel" }));
	EXPECT_FALSE(t->t.pending);
}

TEST_F(Uloop, RearmFromCallbackGivesPeriodicTimer)
{
	NamedTimeout *tick = timer("tick"), *guard = timer("guard");
	tick->rearm_ms = 5;
	tick->rearms_left = 3;
	tick->end = true;
	guard->end = true;
	uloop_timeout_set(&tick->t, 5);
	// Keeps the test from hanging if the periodic timer stops early; its name in the trace would
	// then fail the comparison.
	uloop_timeout_set(&guard->t, 10000);
	uloop_run();
	EXPECT_EQ(trace, (std::vector<std::string>{ "tick", "tick", "tick", "tick" }));
	EXPECT_FALSE(tick->t.pending);
}

TEST_F(Uloop, AddCancelAndRemaining)
{
	NamedTimeout *t = timer("t");
	EXPECT_EQ(uloop_timeout_remaining64(&t->t), -1);
	EXPECT_EQ(uloop_timeout_cancel(&t->t), -1);
	EXPECT_EQ(uloop_timeout_set(&t->t, 1000), 0);
	EXPECT_TRUE(t->t.pending);
	// Unlike uloop_timeout_set, which replaces a deadline, the plain add refuses a timeout that is
	// already queued.
	EXPECT_EQ(uloop_timeout_add(&t->t), -1) << "already pending";
	int64_t left = uloop_timeout_remaining64(&t->t);
	// The lower bound leaves 100 ms for the time that passes between arming and asking.
	EXPECT_GT(left, 900);
	EXPECT_LE(left, 1000);
	EXPECT_EQ(uloop_get_next_timeout() > 900, true);
	EXPECT_EQ(uloop_timeout_cancel(&t->t), 0);
	EXPECT_FALSE(t->t.pending);
	EXPECT_EQ(uloop_timeout_remaining64(&t->t), -1);
	EXPECT_EQ(uloop_get_next_timeout(), -1);

	// a cancelled timeout never fires
	NamedTimeout *stop = timer("stop");
	stop->end = true;
	// Due before "stop", so it would show up in the trace if cancelling had left it queued.
	uloop_timeout_set(&t->t, 1);
	uloop_timeout_cancel(&t->t);
	uloop_timeout_set(&stop->t, 20);
	uloop_run();
	EXPECT_EQ(trace, (std::vector<std::string>{ "stop" }));
}

TEST_F(Uloop, EndBeforeRunHasNoEffect)
{
	NamedTimeout *t = timer("ran");
	t->end = true;
	uloop_timeout_set(&t->t, 10);
	// Sets the cancelled flag, which uloop_run clears as it starts; otherwise the loop would
	// return before the timer fires.
	uloop_end();
	EXPECT_TRUE(uloop_cancelled);
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{ "ran" }));
}

TEST_F(Uloop, RunTimeoutIsOneIteration)
{
	NamedTimeout *later = timer("later");
	uloop_timeout_set(&later->t, 10000);
	// The argument limits the wait, so the call returns after about 10 ms although the timer is
	// far off.
	EXPECT_EQ(uloop_run_timeout(10), 0);
	EXPECT_TRUE(trace.empty());
	EXPECT_TRUE(later->t.pending);

	NamedTimeout *now = timer("now");
	uloop_timeout_set(&now->t, 0);
	// A limit of 0 means no waiting, but a timer that is already due still runs.
	EXPECT_EQ(uloop_run_timeout(0), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{ "now" }));
}

// uloop_end inside a nested run ends the outer run too: the flag stays set
// until the next run starts.
TEST_F(Uloop, EndInNestedRunEndsBoth)
{
	// Static, because a lambda that captures nothing, as the C callback pointer needs, cannot
	// reach a local variable.
	static NamedTimeout *inner_stop;
	inner_stop = timer("inner-stop");
	inner_stop->end = true;
	struct Outer {
		uloop_timeout t{};
	} outer;
	outer.t.cb = [](uloop_timeout *) {
		trace.push_back("outer");
		uloop_timeout_set(&inner_stop->t, 1);
		EXPECT_EQ(uloop_run(), 0);
		trace.push_back("outer-after-inner");
	};
	NamedTimeout *stop = timer("stop");
	stop->end = true;
	uloop_timeout_set(&outer.t, 0);
	uloop_timeout_set(&stop->t, 30);
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(trace, (std::vector<std::string>{ "outer", "inner-stop", "outer-after-inner" }));
	// The outer loop stopped before the 30 ms deadline, so this timer never ran and is still
	// queued.
	EXPECT_TRUE(stop->t.pending);
}

// Declared ahead because the Watch constructor stores it, while its body needs the complete Watch.
void watch_cb(uloop_fd *u, unsigned int events);

struct Watch {
	Watch(const char *n, int fd, bool end_loop)
		: name(n), end(end_loop)
	{
		u.fd = fd;
		u.cb = watch_cb;
	}
	uloop_fd u{};
	std::string name;
	std::vector<unsigned> events;
	// Copies of the uloop_fd flags as the callback saw them, since the loop or the test may change
	// the originals afterwards.
	bool registered_in_cb = false;
	bool eof_in_cb = false;
	bool error_in_cb = false;
	Watch *kill_other = nullptr;	// delete this one from the callback
	bool drain = true;
	bool end = false;
};

void watch_cb(uloop_fd *u, unsigned int events)
{
	Watch *w = container_of(u, Watch, u);
	w->events.push_back(events);
	w->registered_in_cb = u->registered;
	w->eof_in_cb = u->eof;
	w->error_in_cb = u->error;
	trace.push_back(w->name);
	// Reads until nothing is left or the peer has closed, so a level-triggered watch is not
	// reported again for the same data. This relies on a non-blocking descriptor: on a blocking
	// one with an open peer the last read would wait.
	if (w->drain) {
		char buf[64];
		while (read(u->fd, buf, sizeof(buf)) > 0)
			;
	}
	if (w->kill_other)
		uloop_fd_delete(&w->kill_other->u);
	if (w->end)
		uloop_end();
}

struct SockPair {
	int fd[2];
	SockPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~SockPair()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	void close_peer()
	{
		close(fd[1]);
		// Marks the end as closed, so that the destructor does not close a number that may since
		// belong to another descriptor.
		fd[1] = -1;
	}
};

TEST_F(Uloop, ReadCallbackAndNonBlockingUnlessAsked)
{
	SockPair a, b;
	// Only the first watch ends the loop, and only its socket receives data.
	Watch wa("a", a.fd[0], true), wb("b", b.fd[0], false);
	ASSERT_EQ(uloop_fd_add(&wa.u, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&wb.u, ULOOP_READ | ULOOP_BLOCKING), 0);
	EXPECT_TRUE(wa.u.registered);
	EXPECT_TRUE(fcntl(a.fd[0], F_GETFL) & O_NONBLOCK);
	EXPECT_FALSE(fcntl(b.fd[0], F_GETFL) & O_NONBLOCK);

	ASSERT_EQ(write(a.fd[1], "x", 1), 1);
	uloop_run();
	ASSERT_EQ(wa.events.size(), 1u);
	EXPECT_EQ(wa.events[0], unsigned(ULOOP_READ));
	EXPECT_TRUE(wb.events.empty());

	// flags without READ or WRITE delete the watch
	EXPECT_EQ(uloop_fd_add(&wb.u, 0), 0);
	EXPECT_FALSE(wb.u.registered);
	EXPECT_EQ(uloop_fd_delete(&wb.u), 0) << "not registered";
	EXPECT_EQ(uloop_fd_delete(&wa.u), 0);
}

TEST_F(Uloop, WriteReadinessAndModify)
{
	SockPair s;
	Watch w("w", s.fd[0], true);
	w.drain = false;
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ | ULOOP_WRITE), 0) << "modify a registered fd";
	uloop_run();
	ASSERT_EQ(w.events.size(), 1u);
	// READ was requested as well, but nothing was sent, so only the empty send buffer is reported.
	EXPECT_EQ(w.events[0], unsigned(ULOOP_WRITE));
	uloop_fd_delete(&w.u);
}

TEST_F(Uloop, PeerShutdownSetsEofAndStaysRegistered)
{
	SockPair s;
	Watch w("w", s.fd[0], true);
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);
	// Closes just the peer's sending direction. That is an end of file and not a hang-up, so the
	// watch stays registered, unlike after the full close in the next test.
	shutdown(s.fd[1], SHUT_WR);
	uloop_run();
	ASSERT_FALSE(w.events.empty());
	EXPECT_TRUE(w.eof_in_cb);
	EXPECT_TRUE(w.registered_in_cb);
	uloop_fd_delete(&w.u);
}

// A hang-up removes the fd before its callback runs, unless ERROR_CB.
TEST_F(Uloop, HangupUnregistersUnlessErrorCb)
{
	for (unsigned extra : { 0u, unsigned(ULOOP_ERROR_CB) }) {
		SockPair s;
		Watch w("w", s.fd[0], true);
		ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ | extra), 0);
		s.close_peer();
		uloop_run();
		ASSERT_FALSE(w.events.empty());
		EXPECT_TRUE(w.error_in_cb) << extra;
		EXPECT_TRUE(w.eof_in_cb) << extra;
		EXPECT_EQ(w.registered_in_cb, extra != 0) << extra;
		EXPECT_EQ(w.u.registered, extra != 0) << extra;
		// Needed for the ERROR_CB pass, where the watch is still registered and the Watch is about
		// to go out of scope. In the other pass it does nothing.
		uloop_fd_delete(&w.u);
	}
}

TEST_F(Uloop, EdgeTriggerReportsOnlyNewData)
{
	SockPair s;
	Watch w("w", s.fd[0], false);
	w.drain = false;	// leave data unread: level mode would report it again
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ | ULOOP_EDGE_TRIGGER), 0);
	ASSERT_EQ(write(s.fd[1], "x", 1), 1);
	for (int i = 0; i < 5; i++)
		uloop_run_timeout(5);
	// Five passes over the same unread byte give one event, because edge mode reports the arrival
	// and not the state.
	EXPECT_EQ(w.events.size(), 1u);

	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);	// back to level-triggered
	w.events.clear();
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(5);
	// The byte is still there, so level mode reports it in each of the three passes.
	EXPECT_EQ(w.events.size(), 3u);
	uloop_fd_delete(&w.u);
}

// Only one fd event is dispatched per iteration: a timer set to 0 from the
// first callback runs before the second fd's callback; and an fd deleted
// by an earlier callback gets no callback for events already fetched.
TEST_F(Uloop, OneEventPerIterationAndDeletedFdsStaySilent)
{
	SockPair a, b, c;
	Watch wa("first", a.fd[0], false), wb("second", b.fd[0], false), wc("killed", c.fd[0], false);
	static uloop_timeout zero;
	// The static object outlives a test run, so it is reset before use.
	zero = {};
	zero.cb = [](uloop_timeout *) { trace.push_back("timer"); };
	for (Watch *w : { &wa, &wb, &wc })
		ASSERT_EQ(uloop_fd_add(&w->u, ULOOP_READ), 0);
	for (int fd : { a.fd[1], b.fd[1], c.fd[1] })
		ASSERT_EQ(write(fd, "x", 1), 1);

	// whichever callback runs first arms the timer; "first" and "second"
	// also delete "killed".
	struct Hook {
		static void cb(uloop_fd *u, unsigned int ev)
		{
			watch_cb(u, ev);
			// watch_cb has already added its name, so a size of 1 means that this is the first
			// callback of the test.
			if (trace.size() == 1)
				uloop_timeout_set(&zero, 0);
		}
	};
	wa.u.cb = wb.u.cb = wc.u.cb = Hook::cb;
	wa.kill_other = &wc;
	wb.kill_other = &wc;
	uloop_run_timeout(50);
	ASSERT_EQ(trace.size(), 1u) << "one fd callback per iteration";
	uloop_run_timeout(50);
	// The second pass runs the timer that is due and then one more descriptor callback, which
	// makes three entries.
	ASSERT_EQ(trace.size(), 3u);
	EXPECT_EQ(trace[1], "timer") << "timers run between fd callbacks";
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(5);
	// The order in which the ready sockets are reported is not fixed. If "killed" came first, its
	// event is legitimate, so the check applies only when another watch deleted it.
	if (trace[0] != "killed") {
		EXPECT_TRUE(wc.events.empty()) << "deleted fd must not be called";
	}
	for (Watch *w : { &wa, &wb, &wc })
		uloop_fd_delete(&w->u);
}

// A nested run inside an fd callback does not re-enter that callback for
// the same fd (level-triggered data still unread): the event is kept and
// delivered once the callback has returned.
TEST_F(Uloop, NestedRunDoesNotReenterAnFdCallback)
{
	SockPair s;
	static int depth, max_depth, calls;
	depth = max_depth = calls = 0;
	uloop_fd u{};
	u.fd = s.fd[0];
	u.cb = [](uloop_fd *fd, unsigned int events) {
		EXPECT_EQ(events, unsigned(ULOOP_READ));
		// Goes up on entry and down on exit, so a re-entered callback would raise max_depth to 2.
		max_depth = std::max(max_depth, ++depth);
		// The first call leaves the byte unread and runs the loop three times, so the socket is
		// ready again while its callback is active. The second call reads the byte, after which no
		// further event is due.
		if (++calls == 1) {
			for (int i = 0; i < 3; i++)
				uloop_run_timeout(5);
		} else {
			char buf[16];
			while (read(fd->fd, buf, sizeof(buf)) > 0)
				;
		}
		depth--;
	};
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ), 0);
	ASSERT_EQ(write(s.fd[1], "x", 1), 1);
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(5);
	EXPECT_EQ(max_depth, 1);
	EXPECT_EQ(calls, 2) << "kept event delivered once, then nothing left to read";
	uloop_fd_delete(&u);
}

// Deleting the fd from a nested run drops what was kept for it.
TEST_F(Uloop, FdDeletedInNestedRunIsNotCalledAgain)
{
	SockPair s;
	static int calls;
	calls = 0;
	static uloop_fd u;
	u = {};
	u.fd = s.fd[0];
	u.cb = [](uloop_fd *, unsigned int) {
		calls++;
		uloop_run_timeout(5);	// sees the unread data again: kept
		// The nested pass above has kept an event for this descriptor. Without dropping it, the
		// loop would make a second call once this one returns.
		uloop_fd_delete(&u);
	};
	ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ), 0);
	ASSERT_EQ(write(s.fd[1], "x", 1), 1);
	for (int i = 0; i < 3; i++)
		uloop_run_timeout(5);
	EXPECT_EQ(calls, 1);
	EXPECT_FALSE(u.registered);
}

TEST_F(Uloop, SigtermEndsTheLoopWithItsNumber)
{
	uloop_timeout t{};
	// Raised from a timer, so the signal arrives while the loop is running and its handler is in
	// place.
	t.cb = [](uloop_timeout *) { raise(SIGTERM); };
	uloop_timeout_set(&t, 0);
	EXPECT_EQ(uloop_run(), SIGTERM);
	EXPECT_EQ(uloop_run_timeout(0), 0) << "status is reset by the next run";

	uloop_done();
	struct sigaction sa;
	sigaction(SIGTERM, nullptr, &sa);
	EXPECT_EQ(sa.sa_handler, SIG_DFL) << "done restores the handler";
	// Balances the uloop_done above, so that TearDown finds an initialised loop.
	ASSERT_EQ(uloop_init(), 0);
}

TEST_F(Uloop, OwnSignalHandlersAreLeftAlone)
{
	// The fixture has already initialised the loop, so it is shut down first: the test's own
	// handler must be in place before uloop_init runs.
	uloop_done();
	struct sigaction mine = {}, old = {}, now = {};
	mine.sa_handler = [](int) {};
	sigaction(SIGINT, &mine, &old);
	ASSERT_EQ(uloop_init(), 0);
	sigaction(SIGINT, nullptr, &now);
	EXPECT_EQ(now.sa_handler, mine.sa_handler);
	uloop_done();
	sigaction(SIGINT, nullptr, &now);
	EXPECT_EQ(now.sa_handler, mine.sa_handler);
	// Puts the former SIGINT action back, so that later tests in this process do not inherit the
	// empty handler.
	sigaction(SIGINT, &old, nullptr);
	ASSERT_EQ(uloop_init(), 0);
}

TEST_F(Uloop, ProcessExitIsReported)
{
	static int status = -1;
	uloop_process p{};
	p.cb = [](uloop_process *, int ret) {
		status = ret;
		uloop_end();
	};
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0)
		_exit(3);
	// The pid must be set before the add. A child that has already exited remains a zombie until
	// it is waited for, so its status is not lost.
	p.pid = pid;
	ASSERT_EQ(uloop_process_add(&p), 0);
	EXPECT_EQ(uloop_process_add(&p), -1);
	uloop_timeout guard{};
	guard.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&guard, 10000);
	uloop_run();
	// The guard lives on the stack, so it must leave the loop's list before the function returns.
	uloop_timeout_cancel(&guard);
	// If the exit was never reported, status is still -1, which does not count as a normal exit,
	// so the test fails here.
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 3);
	EXPECT_FALSE(p.pending);
	EXPECT_EQ(uloop_process_delete(&p), -1);
}

// A daemon may run its loop on a thread of its own while the kernel hands
// SIGCHLD to another thread, as lanclientd's, which waits on a condition
// between its cycles: the handler runs there and the loop must still learn of
// the exit.
TEST_F(Uloop, ProcessExitIsReportedWhenAnotherThreadTakesTheSignal)
{
	static int status = -1;
	std::mutex lock;
	std::condition_variable changed;
	bool done = false;
	// Created before the block below, so it takes SIGCHLD.
	std::thread taker([&] {
		// wait releases the lock while sleeping and checks done again on each wake-up, so a signal
		// or a stray wake-up does not end the thread early.
		std::unique_lock<std::mutex> held(lock);
		changed.wait(held, [&] { return done; });
	});
	sigset_t chld, old;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	// With SIGCHLD blocked in this thread, which runs the loop, the kernel delivers it to the
	// other one.
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &chld, &old), 0);

	uloop_process p{};
	p.cb = [](uloop_process *, int ret) {
		status = ret;
		uloop_end();
	};
	// From here to the join, failures are handled with plain conditions: an ASSERT returns from
	// the function, and destroying a thread that was not joined calls std::terminate.
	pid_t pid = fork();
	if (pid == 0)
		_exit(4);
	p.pid = pid;
	if (pid > 0)
		uloop_process_add(&p);
	uloop_timeout guard{};
	guard.cb = [](uloop_timeout *) { uloop_end(); };
	uloop_timeout_set(&guard, 10000);
	if (pid > 0)
		uloop_run();
	uloop_timeout_cancel(&guard);
	// If the guard ended the loop, the process entry is still registered and, being a local, must
	// be removed before it disappears.
	uloop_process_delete(&p);

	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	{
		std::lock_guard<std::mutex> held(lock);
		// Set under the lock, so the change cannot fall between the waiter's check and its going
		// to sleep, where the notification would be lost.
		done = true;
	}
	changed.notify_all();
	taker.join();
	ASSERT_GT(pid, 0);
	ASSERT_TRUE(WIFEXITED(status)) << "the loop never reaped the child";
	EXPECT_EQ(WEXITSTATUS(status), 4);
}

TEST_F(Uloop, DoneCancelsPendingTimeouts)
{
	NamedTimeout *t = timer("t");
	uloop_timeout_set(&t->t, 100);
	uloop_done();
	// uloop_done clears the pending mark as well as its list, so the timeout can be armed again
	// after a new uloop_init.
	EXPECT_FALSE(t->t.pending);
	ASSERT_EQ(uloop_init(), 0);
	EXPECT_EQ(uloop_get_next_timeout(), -1);
}

} // namespace
