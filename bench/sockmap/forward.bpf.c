// Forwards each segment a paired socket receives to its partner's send path.
//
// Sockets live in slots: a pair takes slots 2k and 2k+1, so a socket's
// partner is its slot with the low bit flipped. Each socket forwards only
// while user space has armed it; until then its segments stay with it (user
// space reads them itself), and a segment seen while not armed marks the
// socket, so user space knows it must read again before it may arm.
// A socket whose partner's send buffer is full is disarmed the same way: its
// segments then fill its own receive buffer, which closes its TCP window, and
// user space hands it over again once the partner can take more.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#define SLOT_OPENING 0
#define SLOT_ARMED 1
#define SLOT_HELD 2

struct slot {
  __u64 bytes;  // received by this socket and handed to its partner
  __u64 state;
};

// The kernel's own layout, resolved against its type information at load.
struct sock {
  int sk_sndbuf;
  int sk_wmem_queued;
} __attribute__((preserve_access_index));

struct {
  __uint(type, BPF_MAP_TYPE_SOCKMAP);
  __uint(max_entries, 2);  // set by user space before loading
  __type(key, __u32);
  __type(value, __u64);
} sockets SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 2);
  __type(key, __u64);    // socket cookie
  __type(value, __u32);  // slot
} slots_by_cookie SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(map_flags, BPF_F_MMAPABLE);
  __uint(max_entries, 2);
  __type(key, __u32);
  __type(value, struct slot);
} slots SEC(".maps");

static int send_buffer_full(__u32 slot) {
  struct bpf_sock* partner = bpf_map_lookup_elem(&sockets, &slot);
  if (!partner) return 0;
  struct sock* sk = (struct sock*)bpf_skc_to_tcp_sock(partner);
  int full = sk && sk->sk_wmem_queued >= sk->sk_sndbuf;
  bpf_sk_release(partner);
  return full;
}

SEC("sk_skb")
int forward(struct __sk_buff* skb) {
  __u64 cookie = bpf_get_socket_cookie(skb);
  __u32* at = bpf_map_lookup_elem(&slots_by_cookie, &cookie);
  if (!at) return SK_PASS;
  __u32 own = *at;
  struct slot* self = bpf_map_lookup_elem(&slots, &own);
  if (!self) return SK_PASS;
  // Opening turns held; an armed socket stays armed.
  if (__sync_val_compare_and_swap(&self->state, SLOT_OPENING, SLOT_HELD) != SLOT_ARMED) return SK_PASS;
  if (send_buffer_full(own ^ 1u)) {
    __sync_val_compare_and_swap(&self->state, SLOT_ARMED, SLOT_HELD);
    return SK_PASS;
  }
  long verdict = bpf_sk_redirect_map(skb, &sockets, own ^ 1u, 0);
  if (verdict == SK_PASS) __sync_fetch_and_add(&self->bytes, skb->len);
  return verdict;
}

char LICENSE[] SEC("license") = "GPL";
