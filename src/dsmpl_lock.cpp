// dsmpl_lock.cpp - the sharded reader-writer lock of the hot read paths.
//
// Every field is read and written through atomics: a reader's increment and
// the writer's announcement are sequentially consistent, so that of a reader
// and a writer arriving together at least one sees the other; a reader that
// sees no writer, and a writer that sees every shard empty, have acquired what
// the other side released when it last left.
#include <sched.h>

#include "dsmpl_internal.h"

namespace {

unsigned g_next_shard; // atomic; unsigned, so that it wraps to 0, never below
thread_local int t_shard = -1;

} // namespace

int dsmpl_shard_index(void) {
    if (t_shard < 0)
        t_shard = static_cast<int>(__atomic_fetch_add(&g_next_shard, 1u, __ATOMIC_RELAXED) %
                                   k_dsmpl_shards);
    return t_shard;
}

void dsmpl_read_lock(dsmpl_sharded_lock *l, int shard) {
    int *n = &l->shard[shard].readers;
    for (;;) {
        __atomic_add_fetch(n, 1, __ATOMIC_SEQ_CST);
        if (!__atomic_load_n(&l->writing, __ATOMIC_SEQ_CST)) return;
        // A writer is on its way: step aside until it is done.
        __atomic_sub_fetch(n, 1, __ATOMIC_RELEASE);
        while (__atomic_load_n(&l->writing, __ATOMIC_ACQUIRE)) sched_yield();
    }
}

void dsmpl_read_unlock(dsmpl_sharded_lock *l, int shard) {
    __atomic_sub_fetch(&l->shard[shard].readers, 1, __ATOMIC_RELEASE);
}

void dsmpl_write_lock(dsmpl_sharded_lock *l) {
    pthread_mutex_lock(&l->writers);
    __atomic_store_n(&l->writing, 1, __ATOMIC_SEQ_CST);
    for (dsmpl_shard &s : l->shard)
        while (__atomic_load_n(&s.readers, __ATOMIC_SEQ_CST)) sched_yield();
}

void dsmpl_write_unlock(dsmpl_sharded_lock *l) {
    __atomic_store_n(&l->writing, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&l->writers);
}
