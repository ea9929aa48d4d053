// SPDX-License-Identifier: GPL-2.0
/*
 * threatblock: blocks traffic between LAN clients and remote hosts that
 * match address rules pushed from user space, and keeps a block log.
 *
 * This file is the kernel side only: packet access, the lock, the aging
 * timer, the netlink socket, /proc and the slots. The table, matching, log
 * and message handling live in the plain C files beside it.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/netlink.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/timekeeping.h>
#include <linux/vmalloc.h>
#include <linux/uaccess.h>
#include <linux/rcupdate.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/sock.h>

#include "block_core.h"
#include "threatblock.h"
#include "../bridge/decouple.h"
#include "../platform/blockhooks.h"

// Read-only after load: the number is used once, when blocking_init creates the socket.
static int netlink_unit = 37;
module_param(netlink_unit, int, 0444);
MODULE_PARM_DESC(netlink_unit, "netlink protocol number of the rule channel (default 37)");

static bool debug_stack;
module_param(debug_stack, bool, 0644);
MODULE_PARM_DESC(debug_stack, "add a stack trace to the packet debug dump (default off)");

block_http_redirect_fn block_http_redirect;
EXPORT_SYMBOL(block_http_redirect);

/*
 * Two locks, both taken with bottom halves disabled, the rule lock first
 * where both are needed. The rule lock guards the writers of the table (the
 * packet check and the address-only check read it under RCU alone); the log
 * lock guards the block log, which the packet check takes only on a hit.
 */
static DEFINE_SPINLOCK(rule_lock);
static DEFINE_SPINLOCK(log_lock);
static struct tb_state tb;
static struct BlockRule *rule_pool;
static void *log_mem;
static struct sock *nl_sk;
static struct timer_list aging_timer;
static bool aging_stopping;
static struct proc_dir_entry *proc_dir;

static __printf(3, 0) void tb_vlog(const char *func, int line, const char *fmt, va_list ap)
{
	char msg[320];
	size_t n;

	vsnprintf(msg, sizeof(msg), fmt, ap);
	/* One record per message: the reset goes before the line end. */
	n = strlen(msg);
	if (n && msg[n - 1] == '\n')
		msg[n - 1] = '\0';
	printk(KERN_INFO "\033[1m[ %s ] %03d: %s\033[0m\n", func, line, msg);
}

void tb_log(const char *func, int line, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	tb_vlog(func, line, fmt, ap);
	va_end(ap);
}

void tb_log_limited(const char *func, int line, const char *fmt, ...)
{
	va_list ap;

	if (!net_ratelimit())
		return;
	va_start(ap, fmt);
	tb_vlog(func, line, fmt, ap);
	va_end(ap);
}

static void tb_lock(unsigned int which)
{
	if (which & TB_LOCK_RULES)
		spin_lock_bh(&rule_lock);
	if (which & TB_LOCK_LOG)
		spin_lock_bh(&log_lock);
}

static void tb_unlock(unsigned int which)
{
	if (which & TB_LOCK_LOG)
		spin_unlock_bh(&log_lock);
	if (which & TB_LOCK_RULES)
		spin_unlock_bh(&rule_lock);
}

/* A rule taken out of the table is reused once readers are past it. */
static int rcu_gp_done(unsigned long cookie)
{
	return poll_state_synchronize_rcu(cookie);
}

static const struct tb_gp_ops rcu_gp = {
	.start = start_poll_synchronize_rcu,
	.done = rcu_gp_done,
};

static u32 now_tick(void)
{
	// The low 32 bits of jiffies, so the tick wraps; with HZ at 1000 that happens about every 49.7
	// days.
	return (u32)jiffies;
}

static u32 now_seconds(void)
{
	return (u32)ktime_get_real_seconds();
}

/* ---- packet check ---- */

/*
 * Written when an IPv6 transport header cannot be copied out of the packet,
 * which any LAN host can cause: at most a few per burst, pointers hashed,
 * and a stack trace only when debug_stack asks for one.
 */
static void kdebug_dump_skb(const struct sk_buff *skb)
{
	const u8 *p = skb_mac_header_was_set(skb) ? skb_mac_header(skb) : skb->data;
	unsigned int n = skb_tail_pointer(skb) - p, i;
	char line[16 * 3 + 16];
	int pos = 0;

	if (!net_ratelimit())
		return;
	TB_LOG("skb(0x%p) len %u data_len %u, head 0x%p data 0x%p tail 0x%lx end 0x%lx\tskb_shinfo 0x%p nr_frags %u frag_list 0x%p\n",
	       skb, skb->len, skb->data_len, skb->head, skb->data,
	       (unsigned long)skb->tail, (unsigned long)skb->end, skb_shinfo(skb),
	       skb_shinfo(skb)->nr_frags, skb_shinfo(skb)->frag_list);
	TB_LOG(" ====> PKT DATA @ %p (LEN = %u):\n", p, n);
	for (i = 0; i < n; i++) {
		if (i % 16 == 0) {
			if (pos)
				printk(KERN_INFO "%s\n", line);
			pos = scnprintf(line, sizeof(line), "offset %04d: ", i);
		}
		pos += scnprintf(line + pos, sizeof(line) - pos, "%02x ", p[i]);
	}
	if (pos)
		printk(KERN_INFO "%s\n", line);
	if (READ_ONCE(debug_stack))
		dump_stack();
}

/* The sender's link-layer header, when the packet has 12 bytes of one. */
static const u8 *link_header(const struct sk_buff *skb)
{
	if (!skb_mac_header_was_set(skb) ||
	    skb_network_header(skb) - skb_mac_header(skb) < 2 * ETH_ALEN)
		return NULL;
	return skb_mac_header(skb);
}

/*
 * The handler of both hook slots. It takes no lock to decide: the rules are
 * read under RCU, and only a blocked packet's log entry takes the log lock.
 */
static int block_packet_check(struct sk_buff *skb)
{
	int noff = skb_network_offset(skb), verdict, rc;
	struct BlockRule *rule;
	block_http_redirect_fn redirect;
	struct tb_pkt_src src;
	struct tb_pkt p;

	/* An empty table blocks nothing: not even the headers are read. */
	if (!READ_ONCE(tb.rules.rule_count))
		return 0;
	if (noff < 0 || (unsigned int)noff > skb->len)
		return 0;
	src.ctx = skb;
	src.len = skb->len - noff;
	src.ethertype = ntohs(skb->protocol);
	src.eth = link_header(skb);
	rc = tb_pkt_read_head(&p, &src);
	if (rc != TB_PKT_READ) {
		if (rc == TB_PKT_NO_TRANSPORT)
			kdebug_dump_skb(skb);
		return 0;
	}
	/* most packets stop here, before the ports and the chains are read */
	if (!tb_packet_may_match(&tb.rules, &p))
		return 0;
	rcu_read_lock();
	verdict = tb_packet_decide(&tb.rules, &p, &rule);
	if (verdict) {
		spin_lock_bh(&log_lock);
		tb_packet_hit(&tb.log, rule, &p, now_tick(), now_seconds());
		spin_unlock_bh(&log_lock);
	}
	rcu_read_unlock();
	if (!verdict)
		return 0;
	redirect = READ_ONCE(block_http_redirect);
	if (redirect)
		redirect(skb, verdict);
	return 1;
}

/* ---- exported checks ---- */

int block_rule_add(void *rule, u32 cat, u16 aging, const char *text, u8 text_len)
{
	unsigned long gp;
	int rc;

	for (;;) {
		spin_lock_bh(&rule_lock);
		rc = _block_rule_add(&tb.rules, rule, cat, aging, text, text_len, now_tick());
		gp = tb.rules.wait_gp;
		spin_unlock_bh(&rule_lock);
		if (rc != TB_ADD_WAIT)
			return rc;
		/*
		 * Every free record waits for readers to pass: wait with them
		 * where the caller may sleep, else the pool counts as full.
		 */
		if (!preemptible() || rcu_preempt_depth()) {
			TB_LOG("add rule error: no room for new rule...");
			return 1;
		}
		cond_synchronize_rcu(gp);
	}
}
EXPORT_SYMBOL(block_rule_add);

int block_rule_match_for_NSS(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport,
			     u8 protocol)
{
	struct tb_tuple4 t = {
		.saddr = ntohl(saddr), .daddr = ntohl(daddr),
		.sport = ntohs(sport), .dport = ntohs(dport), .protocol = protocol,
	};
	int rc;

	rcu_read_lock();
	rc = tb_match_for_nss(&tb.rules, &t);
	rcu_read_unlock();
	return rc;
}
EXPORT_SYMBOL(block_rule_match_for_NSS);

/* ---- aging ---- */

static void aging_run(struct timer_list *t)
{
	spin_lock_bh(&rule_lock);
	tb_aging_scan(&tb.rules, now_tick());
	spin_unlock_bh(&rule_lock);
	if (!READ_ONCE(aging_stopping))
		mod_timer(&aging_timer, jiffies + TB_SCAN_PERIOD);
}

/* ---- netlink ---- */

static void block_rule_recv(struct sk_buff *skb)
{
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb->data;
	unsigned int received = skb_headlen(skb), locks;
	decouple_hw_accel_remove_fn flush;
	struct tb_nl_result res;

	/* Rules steer the router's traffic: only its network administrators. */
	if (!netlink_capable(skb, CAP_NET_ADMIN)) {
		if (received >= NLMSG_HDRLEN && (nlh->nlmsg_flags & NLM_F_ACK)) {
			nlh->nlmsg_len = NLMSG_HDRLEN;	/* echo the header only */
			netlink_ack(skb, nlh, -EPERM, NULL);
		}
		return;
	}
	locks = tb_nl_locks(skb->data, received);
	for (;;) {
		tb_lock(locks);
		block_rule_recv_msg(&tb, skb->data, received, now_tick(), &res);
		tb_unlock(locks);
		if (!res.retry)
			break;
		/* the sender's context may sleep: wait for a free record */
		cond_synchronize_rcu(res.wait_gp);
	}
	if (res.flush) {
		rcu_read_lock();
		flush = rcu_dereference(blockingc_remove_related_hw_accel_entries);
		if (flush)
			flush(res.flush_src, res.flush_dst);
		rcu_read_unlock();
	}
	if (res.answer && res.ack)
		netlink_ack(skb, nlh, (int)res.status, NULL);
}

/* ---- /proc/block ---- */

static void seq_sink(void *ctx, const char *text, size_t len)
{
	// Text that does not fit makes seq_file enlarge its buffer and run report_show again, so one
	// read may produce a report more than once.
	seq_write(ctx, text, len);
}

/* The three reports, each produced whole under the locks it reads through. */
struct tb_report {
	void (*show)(struct tb_state *s, const struct tb_out *out);
	unsigned int locks;
};

static void rule_show(struct tb_state *s, const struct tb_out *out)
{
	tb_rule_show(&s->rules, out);
}

static void log_show(struct tb_state *s, const struct tb_out *out)
{
	tb_log_show(&s->log, out);
}

static void insight_show(struct tb_state *s, const struct tb_out *out)
{
	tb_insight_show(&s->log, out);
}

static const struct tb_report rule_report = { rule_show, TB_LOCK_RULES };
/* the log shows its entries' rules as they are now */
static const struct tb_report log_report = { log_show, TB_LOCK_RULES | TB_LOCK_LOG };
static const struct tb_report insight_report = { insight_show, TB_LOCK_LOG };

static int report_show(struct seq_file *m, void *v)
{
	struct tb_out out = { seq_sink, m };
	const struct tb_report *report = m->private;

	tb_lock(report->locks);
	report->show(&tb, &out);
	tb_unlock(report->locks);
	return 0;
}

static ssize_t command_write(enum tb_proc_file file, const char __user *ubuf, size_t count)
{
	char cmd[2] = { 0, 0 };
	long rc;

	/* Only a two-byte write is read; every other length is refused. */
	if (count == 2 && copy_from_user(cmd, ubuf, 2))
		return -EFAULT;
	tb_lock(tb_proc_locks(file));
	rc = tb_proc_write(&tb, file, cmd, count);
	tb_unlock(tb_proc_locks(file));
	return rc;
}

#define TB_PROC_FILE(name, report, kind)					\
static int name##_open(struct inode *inode, struct file *file)		\
{									\
	return single_open(file, report_show, (void *)&report);		\
}									\
static ssize_t name##_write(struct file *file, const char __user *ubuf,	\
			    size_t count, loff_t *ppos)			\
{									\
	return command_write(kind, ubuf, count);			\
}									\
static const struct proc_ops name##_ops = {				\
	.proc_open = name##_open,					\
	.proc_read = seq_read,						\
	.proc_lseek = seq_lseek,					\
	.proc_release = single_release,					\
	.proc_write = name##_write,					\
}

TB_PROC_FILE(rule_file, rule_report, TB_PROC_RULE);
TB_PROC_FILE(log_file, log_report, TB_PROC_LOG);
TB_PROC_FILE(insight_file, insight_report, TB_PROC_INSIGHT);

static int create_proc_files(void)
{
	static const struct {
		const char *name;
		const struct proc_ops *ops;
		const char *failure;
	} files[] = {
		{ "block_rule", &rule_file_ops, "create_proc_entry rule failed." },
		{ "block_log", &log_file_ops, "create_proc_entry log failed." },
		{ "block_insight", &insight_file_ops, "create_proc_entry insight failed." },
	};
	unsigned int i;

	proc_dir = proc_mkdir("block", NULL);
	if (!proc_dir) {
		TB_LOG("proc_mkdir failed.");
		return -ENOMEM;
	}
	for (i = 0; i < ARRAY_SIZE(files); i++) {
		/* Mode 0444: only a writer that bypasses file modes (root) may command. */
		if (!proc_create(files[i].name, 0444, proc_dir, files[i].ops)) {
			TB_LOG("%s", files[i].failure);
			// Removes the directory with the entries already made, so a failure at the third file
			// leaves none behind.
			proc_remove(proc_dir);
			return -ENOMEM;
		}
	}
	return 0;
}

/* ---- load and unload ---- */

static int _block_rule_init_pool(void)
{
	rule_pool = vzalloc(array_size(TB_RULE_MAX, sizeof(*rule_pool)));
	if (!rule_pool) {
		TB_LOG("failed to allocate memory for block_rule_entry");
		return -ENOMEM;
	}
	_block_rule_init(&tb.rules, rule_pool, &rcu_gp);
	return 0;
}

static int _block_log_init_pool(void)
{
	log_mem = vzalloc(tb_log_mem_size());
	if (!log_mem) {
		TB_LOG("failed to allocate memory for block_log");
		return -ENOMEM;
	}
	_block_log_init(&tb.log, log_mem);
	return 0;
}

static int fill_slots(void)
{
	int err = 0;

	spin_lock_bh(&rule_lock);
	if (READ_ONCE(blocking_recv) || READ_ONCE(blocking_xmit) ||
	    rcu_access_pointer(block_rule_match_for_NSS_ptr)) {
		err = -EBUSY;
	} else {
		WRITE_ONCE(blocking_recv, block_packet_check);
		WRITE_ONCE(blocking_xmit, block_packet_check);
		rcu_assign_pointer(block_rule_match_for_NSS_ptr, block_rule_match_for_NSS);
	}
	spin_unlock_bh(&rule_lock);
	if (err)
		TB_LOG("packet hook slots already in use");
	return err;
}

static void empty_slots(void)
{
	spin_lock_bh(&rule_lock);
	WRITE_ONCE(blocking_recv, NULL);
	WRITE_ONCE(blocking_xmit, NULL);
	RCU_INIT_POINTER(block_rule_match_for_NSS_ptr, NULL);
	spin_unlock_bh(&rule_lock);
	/* No packet or engine call is still inside the module after this. */
	synchronize_rcu();
}

static void stop_aging(void)
{
	// The flag goes first: del_timer_sync waits for a running aging_run, which then sees it and
	// does not arm the timer again.
	WRITE_ONCE(aging_stopping, true);
	del_timer_sync(&aging_timer);
}

static void release_pools(void)
{
	tb_lock(TB_LOCK_RULES | TB_LOCK_LOG);
	if (log_mem)
		tb_log_clear_all(&tb.log);
	if (rule_pool)
		tb_rules_flush(&tb.rules);
	tb_unlock(TB_LOCK_RULES | TB_LOCK_LOG);
	vfree(log_mem);
	log_mem = NULL;
	vfree(rule_pool);
	rule_pool = NULL;
}

static int __init blocking_init(void)
{
	struct netlink_kernel_cfg cfg = { .input = block_rule_recv };
	int err;

	err = _block_rule_init_pool();
	if (err) {
		TB_LOG("failed to init block rule, exiting modules...");
		return err;
	}
	/*
	 * The kernel has netlink units below MAX_LINKS only (32 unless raised),
	 * and netlink_kernel_create() gives no reason when it refuses one: say
	 * which unit was asked for and what the limit is.
	 */
	if (netlink_unit < 0 || netlink_unit >= MAX_LINKS) {
		TB_LOG("create_netlink_sock for rule failed.");
		TB_LOG("netlink_unit=%d: this kernel has units 0 to %d (MAX_LINKS %d)",
		       netlink_unit, MAX_LINKS - 1, MAX_LINKS);
		err = -EINVAL;
		goto free_rules;
	}
	nl_sk = netlink_kernel_create(&init_net, netlink_unit, &cfg);
	if (!nl_sk) {
		TB_LOG("create_netlink_sock for rule failed.");
		TB_LOG("netlink_unit=%d: taken by another protocol, or out of memory (units 0 to %d, MAX_LINKS %d)",
		       netlink_unit, MAX_LINKS - 1, MAX_LINKS);
		err = -EBUSY;
		goto free_rules;
	}
	aging_stopping = false;
	timer_setup(&aging_timer, aging_run, 0);
	mod_timer(&aging_timer, jiffies + TB_SCAN_PERIOD);
	err = create_proc_files();
	if (err)
		goto stop_timer;
	err = _block_log_init_pool();
	if (err) {
		TB_LOG("failed to init block log, exiting modules...");
		goto remove_proc;
	}
	err = fill_slots();
	if (err)
		goto remove_proc;
	return 0;

remove_proc:
	proc_remove(proc_dir);
stop_timer:
	stop_aging();
	netlink_kernel_release(nl_sk);
free_rules:
	release_pools();
	return err;
}

static void __exit blocking_exit(void)
{
	// Emptying the slots first, with its grace period, ends packet use of tb; the other users go
	// next, and the pools are freed only when none is left.
	empty_slots();
	proc_remove(proc_dir);
	netlink_kernel_release(nl_sk);
	stop_aging();
	release_pools();
}

module_init(blocking_init);
module_exit(blocking_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Address-rule blocking with block log and insight");
