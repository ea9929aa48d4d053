/*
 * uloop: epoll event loop with ordered timeouts and child process watches.
 *
 * One loop per process.  Each iteration runs the expired timeouts, reaps
 * children if SIGCHLD was seen, then waits for fd events until the next
 * deadline and dispatches a single fd event, so that timeouts are checked
 * between any two fd callbacks.  Signal handlers only set flags and write a
 * byte to an internal pipe that wakes the wait.  The process may run the
 * loop on any of its threads and the kernel may run a handler on any other,
 * so the flags are atomics: a volatile sig_atomic_t is safe only within one
 * thread.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libubox/uloop.h>

#define ULOOP_MAX_EVENTS 10

struct uloop_fd_event {
	struct uloop_fd *fd;
	uint32_t events;
};

bool uloop_cancelled = false;
bool uloop_handle_sigchld = true;
uloop_fd_handler uloop_fd_set_cb = NULL;

static LIST_HEAD(timeouts);
static LIST_HEAD(processes);

static int poll_fd = -1;
static int waker_pipe[2] = { -1, -1 };
static struct uloop_fd waker_fd;

/*
 * Callbacks now running (innermost first).  An event for an fd whose
 * callback is active, seen by a nested run, is kept here and delivered when
 * that callback returns instead of re-entering it.
 */
struct uloop_fd_stack {
	struct uloop_fd_stack *next;
	struct uloop_fd *fd;
	unsigned int events;
};

static struct uloop_fd_stack *fd_stack;

/* Events fetched by the last epoll_wait and not dispatched yet. */
static struct uloop_fd_event cur_fds[ULOOP_MAX_EVENTS];
static int cur_fd, cur_nfds;

static int uloop_run_depth;
static atomic_int uloop_status;
static atomic_bool do_sigchld;

struct saved_signal {
	int signo;
	bool installed;
	struct sigaction old;
};

static struct saved_signal saved_int = { .signo = SIGINT };
static struct saved_signal saved_term = { .signo = SIGTERM };
static struct saved_signal saved_pipe = { .signo = SIGPIPE };
static struct saved_signal saved_chld = { .signo = SIGCHLD };

static void
waker_write(void)
{
	int saved_errno = errno;
	char c = 'w';
	ssize_t r = 0;

	if (waker_pipe[1] >= 0)
		r = write(waker_pipe[1], &c, 1);
	(void) r;
	errno = saved_errno;
}

static void
waker_consume(struct uloop_fd *fd, unsigned int events)
{
	char buf[32];

	(void) events;
	while (read(fd->fd, buf, sizeof(buf)) > 0)
		;
}

/*
 * uloop_cancelled is the library's public flag, a plain bool that the loop's
 * own thread may also set (uloop_end): set from a handler, and read by the
 * loop, it goes through atomic builtins.
 */
static void
uloop_cancel_set(bool value)
{
	__atomic_store_n(&uloop_cancelled, value, __ATOMIC_SEQ_CST);
}

static bool
uloop_cancel_seen(void)
{
	return __atomic_load_n(&uloop_cancelled, __ATOMIC_SEQ_CST);
}

/* Each handler leaves errno as it found it for the code it interrupted. */
static void
uloop_handle_sigint(int signo)
{
	int saved_errno = errno;

	atomic_store(&uloop_status, signo);
	uloop_cancel_set(true);
	waker_write();
	errno = saved_errno;
}

static void
uloop_sigchld(int signo)
{
	int saved_errno = errno;

	(void) signo;
	atomic_store(&do_sigchld, true);
	waker_write();
	errno = saved_errno;
}

/*
 * Install 'handler' for the signal only while nobody else has claimed it
 * (still SIG_DFL), and on removal put back only what was replaced.
 */
static void
uloop_set_signal(struct saved_signal *s, void (*handler)(int), bool add)
{
	struct sigaction sa;

	if (!add) {
		if (s->installed)
			sigaction(s->signo, &s->old, NULL);
		s->installed = false;
		return;
	}

	if (s->installed || sigaction(s->signo, NULL, &s->old) < 0)
		return;

	if ((s->old.sa_flags & SA_SIGINFO) || s->old.sa_handler != SIG_DFL)
		return;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	/* Restart other threads' blocking calls; epoll_wait still wakes. */
	sa.sa_flags = SA_RESTART;
	sigemptyset(&sa.sa_mask);
	if (sigaction(s->signo, &sa, NULL) == 0)
		s->installed = true;
}

static void
uloop_setup_signals(bool add)
{
	uloop_set_signal(&saved_int, uloop_handle_sigint, add);
	uloop_set_signal(&saved_term, uloop_handle_sigint, add);
	uloop_set_signal(&saved_pipe, SIG_IGN, add);
	if (uloop_handle_sigchld || !add)
		uloop_set_signal(&saved_chld, uloop_sigchld, add);
}

static int
register_poll(struct uloop_fd *fd, unsigned int flags)
{
	struct epoll_event ev;
	int op = fd->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
	int ret;

	memset(&ev, 0, sizeof(ev));
	ev.events = EPOLLRDHUP;
	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN;
	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	ev.data.ptr = fd;

	ret = epoll_ctl(poll_fd, op, fd->fd, &ev);
	/* still marked registered with an epoll set closed by uloop_done */
	if (ret < 0 && op == EPOLL_CTL_MOD && errno == ENOENT)
		ret = epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd->fd, &ev);
	return ret;
}

int
uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	int fl;
	int ret;

	if (!(flags & (ULOOP_READ | ULOOP_WRITE)))
		return uloop_fd_delete(sock);

	if (!sock->registered && !(flags & ULOOP_BLOCKING)) {
		fl = fcntl(sock->fd, F_GETFL, 0);
		if (fl >= 0)
			fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK);
	}

	ret = register_poll(sock, flags);
	if (ret < 0)
		return ret;

	if (uloop_fd_set_cb)
		uloop_fd_set_cb(sock, flags);

	sock->flags = flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	return 0;
}

static struct uloop_fd_stack *
uloop_fd_stack_find(struct uloop_fd *fd)
{
	struct uloop_fd_stack *cur;

	for (cur = fd_stack; cur; cur = cur->next) {
		if (cur->fd == fd)
			return cur;
	}
	return NULL;
}

int
uloop_fd_delete(struct uloop_fd *fd)
{
	struct uloop_fd_stack *active;
	int i;

	/* a running callback of this fd must not be called again */
	while ((active = uloop_fd_stack_find(fd)) != NULL)
		active->fd = NULL;

	/* drop events already fetched for it: they must not reach a dead fd */
	for (i = 0; i < cur_nfds; i++) {
		if (cur_fds[cur_fd + i].fd == fd)
			cur_fds[cur_fd + i].fd = NULL;
	}

	if (!fd->registered)
		return 0;

	if (uloop_fd_set_cb)
		uloop_fd_set_cb(fd, 0);

	fd->registered = false;
	fd->flags = 0;
	return epoll_ctl(poll_fd, EPOLL_CTL_DEL, fd->fd, NULL);
}

static void
uloop_gettime(struct timeval *tv)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

static int64_t
tv_diff_us(const struct timeval *t1, const struct timeval *t2)
{
	return ((int64_t) t1->tv_sec - t2->tv_sec) * 1000000 +
	       ((int64_t) t1->tv_usec - t2->tv_usec);
}

int
uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct uloop_timeout *tmp;
	struct list_head *h = &timeouts;

	if (timeout->pending)
		return -1;

	/* after every timeout with the same deadline: FIFO among equals */
	list_for_each_entry(tmp, &timeouts, list) {
		if (tv_diff_us(&tmp->time, &timeout->time) > 0) {
			h = &tmp->list;
			break;
		}
	}

	list_add_tail(&timeout->list, h);
	timeout->pending = true;
	return 0;
}

int
uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	struct timeval *time = &timeout->time;

	if (timeout->pending)
		uloop_timeout_cancel(timeout);

	uloop_gettime(time);
	time->tv_sec += msecs / 1000;
	time->tv_usec += (msecs % 1000) * 1000;
	if (time->tv_usec >= 1000000) {
		time->tv_sec++;
		time->tv_usec -= 1000000;
	} else if (time->tv_usec < 0) {
		time->tv_sec--;
		time->tv_usec += 1000000;
	}

	return uloop_timeout_add(timeout);
}

int
uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;

	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t
uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	struct timeval now;
	int64_t diff;

	if (!timeout->pending)
		return -1;

	uloop_gettime(&now);
	diff = tv_diff_us(&timeout->time, &now) / 1000;
	/* overdue but not yet run: nothing left, and never the "not pending" -1 */
	return diff < 0 ? 0 : diff;
}

int
uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	int64_t r = uloop_timeout_remaining64(timeout);

	return r > INT_MAX ? INT_MAX : (int) r;
}

int
uloop_get_next_timeout(void)
{
	struct uloop_timeout *timeout;
	struct timeval now;
	int64_t diff;

	if (list_empty(&timeouts))
		return -1;

	uloop_gettime(&now);
	timeout = list_first_entry(&timeouts, struct uloop_timeout, list);
	diff = tv_diff_us(&timeout->time, &now);
	if (diff <= 0)
		return 0;

	/* round up: waking a fraction early would only spin until the deadline */
	diff = (diff + 999) / 1000;
	return diff > INT_MAX ? INT_MAX : (int) diff;
}

static void
uloop_process_timeouts(void)
{
	struct uloop_timeout *t;
	struct timeval now;

	if (list_empty(&timeouts))
		return;

	uloop_gettime(&now);
	while (!list_empty(&timeouts)) {
		t = list_first_entry(&timeouts, struct uloop_timeout, list);
		if (tv_diff_us(&t->time, &now) > 0)
			break;

		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

static void
uloop_clear_timeouts(void)
{
	struct uloop_timeout *t, *tmp;

	list_for_each_entry_safe(t, tmp, &timeouts, list)
		uloop_timeout_cancel(t);
}

int
uloop_process_add(struct uloop_process *p)
{
	struct uloop_process *tmp;
	struct list_head *h = &processes;

	if (p->pending)
		return -1;

	list_for_each_entry(tmp, &processes, list) {
		if (tmp->pid > p->pid) {
			h = &tmp->list;
			break;
		}
	}

	list_add_tail(&p->list, h);
	p->pending = true;
	return 0;
}

int
uloop_process_delete(struct uloop_process *p)
{
	if (!p->pending)
		return -1;

	list_del(&p->list);
	p->pending = false;
	return 0;
}

static void
uloop_handle_processes(void)
{
	struct uloop_process *p, *tmp;
	pid_t pid;
	int ret;

	atomic_store(&do_sigchld, false);
	while (1) {
		pid = waitpid(-1, &ret, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;

		if (pid <= 0)
			return;

		list_for_each_entry_safe(p, tmp, &processes, list) {
			if (p->pid < pid)
				continue;

			if (p->pid > pid)
				break;

			uloop_process_delete(p);
			if (p->cb)
				p->cb(p, ret);
		}
	}
}

static void
uloop_clear_processes(void)
{
	struct uloop_process *p, *tmp;

	list_for_each_entry_safe(p, tmp, &processes, list)
		uloop_process_delete(p);
}

static int
uloop_fetch_events(int timeout)
{
	struct epoll_event events[ULOOP_MAX_EVENTS];
	int n, nfds;

	if (poll_fd < 0) {
		/* no loop set up: still honour the wait instead of spinning */
		poll(NULL, 0, timeout);
		return 0;
	}

	nfds = epoll_wait(poll_fd, events, ULOOP_MAX_EVENTS, timeout);
	for (n = 0; n < nfds; n++) {
		cur_fds[n].fd = (struct uloop_fd *) events[n].data.ptr;
		cur_fds[n].events = events[n].events;
	}

	return nfds;
}

/* Dispatch one fetched event, waiting up to 'timeout' ms if none is left. */
static void
uloop_run_events(int timeout)
{
	if (!cur_nfds) {
		cur_fd = 0;
		cur_nfds = uloop_fetch_events(timeout);
		if (cur_nfds < 0)
			cur_nfds = 0;
	}

	while (cur_nfds > 0) {
		struct uloop_fd_event *cur = &cur_fds[cur_fd++];
		struct uloop_fd *u = cur->fd;
		uint32_t e = cur->events;
		struct uloop_fd_stack stack_cur, *active;
		unsigned int ev = 0;

		cur_nfds--;
		if (!u)
			continue;

		active = uloop_fd_stack_find(u);

		if (e & (EPOLLERR | EPOLLHUP)) {
			u->error = true;
			if (!(u->flags & ULOOP_ERROR_CB))
				uloop_fd_delete(u);
		}

		if (!(e & (EPOLLRDHUP | EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP)))
			continue;

		if (e & EPOLLRDHUP)
			u->eof = true;
		if (e & EPOLLIN)
			ev |= ULOOP_READ;
		if (e & EPOLLOUT)
			ev |= ULOOP_WRITE;

		if (active) {
			/* deleted meanwhile: active->fd is NULL and nothing is kept */
			if (active->fd)
				active->events |= ev | ULOOP_EVENT_BUFFERED;
			continue;
		}

		if (!u->cb)
			return;

		stack_cur.next = fd_stack;
		stack_cur.fd = u;
		fd_stack = &stack_cur;
		do {
			stack_cur.events = 0;
			u->cb(u, ev);
			ev = stack_cur.events & ULOOP_EVENT_MASK;
		} while (stack_cur.fd && (stack_cur.events & ULOOP_EVENT_BUFFERED));
		fd_stack = stack_cur.next;
		return;
	}
}

int
uloop_init(void)
{
	if (poll_fd >= 0)
		return 0;

	poll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (poll_fd < 0)
		return -1;

	if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
		goto fail;

	memset(&waker_fd, 0, sizeof(waker_fd));
	waker_fd.fd = waker_pipe[0];
	waker_fd.cb = waker_consume;
	if (uloop_fd_add(&waker_fd, ULOOP_READ) < 0)
		goto fail;

	uloop_setup_signals(true);
	return 0;

fail:
	if (waker_pipe[0] >= 0) {
		close(waker_pipe[0]);
		close(waker_pipe[1]);
	}
	waker_pipe[0] = waker_pipe[1] = -1;
	close(poll_fd);
	poll_fd = -1;
	return -1;
}

bool
uloop_cancelling(void)
{
	return uloop_run_depth > 0 && uloop_cancel_seen();
}

int
uloop_run_timeout(int timeout)
{
	int next_time;

	uloop_run_depth++;
	atomic_store(&uloop_status, 0);
	uloop_cancel_set(false);
	do {
		uloop_process_timeouts();

		if (atomic_load(&do_sigchld))
			uloop_handle_processes();

		if (uloop_cancel_seen())
			break;

		next_time = uloop_get_next_timeout();
		if (timeout >= 0 && (next_time < 0 || timeout < next_time))
			next_time = timeout;
		uloop_run_events(next_time);
	} while (!uloop_cancel_seen() && timeout < 0);

	--uloop_run_depth;
	return atomic_load(&uloop_status);
}

void
uloop_done(void)
{
	uloop_setup_signals(false);

	if (poll_fd >= 0) {
		close(poll_fd);
		poll_fd = -1;
	}

	if (waker_pipe[0] >= 0) {
		close(waker_pipe[0]);
		close(waker_pipe[1]);
		waker_pipe[0] = waker_pipe[1] = -1;
	}
	waker_fd.registered = false;
	cur_nfds = 0;
	cur_fd = 0;

	uloop_clear_timeouts();
	uloop_clear_processes();
}
