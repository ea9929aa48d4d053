// SPDX-License-Identifier: GPL-2.0
/*
 * conflicttip: once the router's management address had to move because of
 * an address conflict, answers the next web request sent to the old
 * address on an established connection with a 503 page whose script sends
 * the browser to the login host name, then acknowledges the client's close
 * and falls silent. /proc/domain_login switches it and reports.
 *
 * Kernel side only; the page texts, the path reader and the TCP reply
 * header are in login_tip.c.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/netfilter/nf_conntrack.h>

#include "loginlib.h"
#include "conflicttip.h"
#include "login_tip.h"
#include "login_dns.h"
#include "login_peek.h"

static char *qz_domain = LOGIN_NAME_DEFAULT;
module_param(qz_domain, charp, 0);
MODULE_PARM_DESC(qz_domain, "host the tip page sends the browser to (default " LOGIN_NAME_DEFAULT ")");
static char *qz_tips_path = "/";
module_param(qz_tips_path, charp, 0);
MODULE_PARM_DESC(qz_tips_path, "path the tip page sends the browser to (default /)");
static char *conflict_ip = "192.168.1.1";
module_param(conflict_ip, charp, 0);
MODULE_PARM_DESC(conflict_ip, "old address whose web traffic is intercepted (default 192.168.1.1)");
static char *conflict_mask = "255.255.255.0";
module_param(conflict_mask, charp, 0);
MODULE_PARM_DESC(conflict_mask, "mask of the old address, checked only (default 255.255.255.0)");

#define TIP_FINISH_TICKS 3000

enum tip_step { STEP_NONE, STEP_PAGE, STEP_FACK };

struct TipState {
	char header[TIP_HEADER_SIZE];
	char body[TIP_BODY_SIZE];
	size_t header_len, body_len;
	struct {
		u32 tip_ip;
		char tip_path[TIP_PATH_SIZE];
	} info;
	struct tip_conn conn;	/* client_ip, server_ip, ip_id, client_port, server_port */
	int stage;
	enum tip_step next_step;
	struct timer_list timer;
	int enabled;
};

static struct TipState *ts;
static u8 conflict_addr[4];
static struct proc_dir_entry *proc_entry;

const char *dlogin_qz_domain(void)
{
	return qz_domain;
}
EXPORT_SYMBOL_GPL(dlogin_qz_domain);

const char *dlogin_qz_conflicttips_path(void)
{
	return qz_tips_path;
}
EXPORT_SYMBOL_GPL(dlogin_qz_conflicttips_path);

/* A reply of the client's TCP header length plus extra payload bytes. */
static void send_reply(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *tcph,
		       bool fack)
{
	size_t thl = tcph->doff * 4, extra = fack ? 0 : ts->header_len + ts->body_len;
	u32 plen = ntohs(iph->tot_len) - iph->ihl * 4 - thl;
	struct sk_buff *nskb;
	struct iphdr *niph;
	struct rtable *rt;
	u8 *tcp;

	rt = dlogin_rtable(iph);
	if (!rt)
		return;
	nskb = alloc_skb(LL_MAX_HEADER + LOGIN_IPHDR_LEN + thl + extra, GFP_ATOMIC);
	if (!nskb) {
		ip_rt_put(rt);
		return;
	}
	skb_reserve(nskb, LL_MAX_HEADER);
	dlogin_skb_prep(nskb, skb, rt);
	niph = dlogin_iphdr_set(nskb, iph);
	if (fack)
		niph->id = htons(ntohs(ts->conn.ip_id) + 1);
	niph->tot_len = htons(LOGIN_IPHDR_LEN + thl + extra);
	niph->check = 0;
	niph->check = ip_fast_csum(niph, 5);
	tcp = skb_put(nskb, thl);
	skb_set_transport_header(nskb, LOGIN_IPHDR_LEN);
	tip_tcp_reply(tcp, (const u8 *)tcph, thl, plen, fack);
	if (!fack) {
		skb_put_data(nskb, ts->header, ts->header_len);
		skb_put_data(nskb, ts->body, ts->body_len);
	}
	((struct tcphdr *)tcp)->check = htons(dlogin_csum_calc(niph, tcp, extra));
	dst_output(&init_net, NULL, nskb);
}

void dlogin_http_output(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *tcph)
{
	send_reply(skb, iph, tcph, false);
}
EXPORT_SYMBOL_GPL(dlogin_http_output);

void dlogin_fack_output(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *tcph)
{
	send_reply(skb, iph, tcph, true);
}
EXPORT_SYMBOL_GPL(dlogin_fack_output);

static void tip_finish(struct timer_list *t)
{
	WRITE_ONCE(ts->next_step, STEP_NONE);
	WRITE_ONCE(ts->stage, 4);
}

/* Stage 0: the first request on the connection gets the page. */
static unsigned int on_request(struct sk_buff *skb, const u8 *pkt, const struct tip_segment *seg)
{
	const struct iphdr *iph = (const struct iphdr *)pkt;
	const struct tcphdr *tcph = (const struct tcphdr *)(pkt + seg->ihl);
	unsigned int n = min_t(u32, seg->plen, TIP_PEEK);
	enum ip_conntrack_info ctinfo;
	char path[TIP_PATH_SIZE];
	u8 buf[TIP_PEEK];
	const u8 *payload;

	/* only an established connection, in the direction of its first packet */
	if (!nf_ct_get(skb, &ctinfo) || ctinfo != IP_CT_ESTABLISHED)
		return NF_ACCEPT;
	tip_conn_of(&ts->conn, pkt, pkt + seg->ihl);
	payload = skb_header_pointer(skb, skb_network_offset(skb) + seg->ihl + seg->thl, n, buf);
	if (!n || !payload || tip_request_path(payload, n, path))
		return NF_ACCEPT;
	strscpy(ts->info.tip_path, path, sizeof(ts->info.tip_path));
	ts->info.tip_ip = ntohl(iph->daddr);
	if (READ_ONCE(ts->next_step) == STEP_PAGE)
		dlogin_http_output(skb, iph, tcph);
	WRITE_ONCE(ts->stage, 3);
	WRITE_ONCE(ts->next_step, STEP_FACK);
	mod_timer(&ts->timer, jiffies + TIP_FINISH_TICKS);
	return NF_DROP;
}

static unsigned int tip_hook(void *priv, struct sk_buff *skb, const struct nf_hook_state *state)
{
	u8 buf[TIP_HDR_PEEK] __aligned(4);
	unsigned int wire = login_wire_len(skb), len;
	int stage = READ_ONCE(ts->stage);
	struct tip_segment seg;
	enum tip_read r;
	const u8 *pkt;

	if (!READ_ONCE(ts->enabled) || stage == 4 || skb->protocol != htons(ETH_P_IP) || !wire)
		return NF_ACCEPT;
	pkt = login_head_bytes(skb, sizeof(buf), &len);
	r = tip_segment_read(pkt, len, wire, conflict_addr, &seg);
	if (r == TIP_READ_MORE) {
		pkt = login_peek_bytes(skb, sizeof(buf), buf, &len);
		r = pkt ? tip_segment_read(pkt, len, wire, conflict_addr, &seg) : TIP_READ_PASS;
	}
	if (r != TIP_READ_SEGMENT)
		return NF_ACCEPT;
	if (stage == 0)
		return on_request(skb, pkt, &seg);
	/*
	 * Stage 3: the client's FIN. It is matched by the stored connection,
	 * not by conntrack's state: conntrack never saw the page, so under
	 * strict window tracking it holds the client's FIN out of window.
	 */
	if (!tip_is_close(&ts->conn, pkt, pkt + seg.ihl))
		return NF_ACCEPT;
	if (READ_ONCE(ts->next_step) == STEP_FACK)
		dlogin_fack_output(skb, (const struct iphdr *)pkt,
				   (const struct tcphdr *)(pkt + seg.ihl));
	WRITE_ONCE(ts->stage, 4);
	WRITE_ONCE(ts->next_step, STEP_NONE);
	return NF_DROP;
}

static ssize_t proc_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	/* each reader its own line: readers may run side by side */
	char report[TIP_REPORT_SIZE];
	size_t n;

	if (*ppos)
		return 0;
	n = tip_report(report, ts->info.tip_ip, ts->info.tip_path, READ_ONCE(ts->stage));
	n = min(n, count);
	if (copy_to_user(buf, report, n))
		return -EFAULT;
	*ppos = n;
	return n;
}

static ssize_t proc_write(struct file *file, const char __user *buf, size_t count,
			  loff_t *ppos)
{
	char kbuf[7];
	size_t n = min(count, sizeof(kbuf));

	/* The file is world-writable; only an administrator changes state. */
	if (!file_ns_capable(file, &init_user_ns, CAP_NET_ADMIN) || !capable(CAP_NET_ADMIN))
		return -EPERM;
	if (copy_from_user(kbuf, buf, n))
		return -EFAULT;
	WRITE_ONCE(ts->enabled, n >= 2 && kbuf[0] == 'o' && kbuf[1] == 'n');
	return count;
}

static const struct proc_ops tip_proc_ops = {
	.proc_read = proc_read,
	.proc_write = proc_write,
	.proc_lseek = default_llseek,
};

static struct nf_hook_ops tip_ops = {
	.hook = tip_hook, .pf = NFPROTO_IPV4, .hooknum = NF_INET_PRE_ROUTING,
	.priority = NF_IP_PRI_NAT_DST - 2,
};

static int __init conflicttip_init(void)
{
	u8 mask[4];
	int err = -EFAULT;

	if (login_parse_ipv4(conflict_ip, conflict_addr) || login_parse_ipv4(conflict_mask, mask)) {
		pr_err("conflicttip: conflict_ip \"%s\" or conflict_mask \"%s\" is not a dotted-quad IPv4 address\n",
		       conflict_ip, conflict_mask);
		return -EINVAL;
	}
	ts = kzalloc(sizeof(*ts), GFP_KERNEL);
	if (!ts)
		return -EFAULT;
	ts->stage = 0;
	ts->next_step = STEP_PAGE;
	ts->enabled = 1;
	timer_setup(&ts->timer, tip_finish, 0);
	ts->body_len = tip_page_build(ts->header, ts->body, qz_domain, qz_tips_path,
				      &ts->header_len);
	proc_entry = proc_create("domain_login", 0666, NULL, &tip_proc_ops);
	if (!proc_entry)
		goto free;
	if (nf_register_net_hook(&init_net, &tip_ops))
		goto proc;
	return 0;
proc:
	proc_remove(proc_entry);
free:
	kfree(ts);
	return err;
}

static void __exit conflicttip_exit(void)
{
	/* No packet may reach the state or arm the timer once it is freed. */
	nf_unregister_net_hook(&init_net, &tip_ops);
	proc_remove(proc_entry);
	del_timer_sync(&ts->timer);
	kfree(ts);
}

module_init(conflicttip_init);
module_exit(conflicttip_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Shows a LAN user a tip page after the router's address moved");
