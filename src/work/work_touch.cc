// Touching a work connection: it joins the list whose interest and time
// limits the next readiness wait brings up to date, once per turn; and the
// streams that waited for queue room join it when room is made.
#include "work/work_touch.h"

#include <vector>

void work_slots_touch(qv_frp_client *c, int slot) {
  WorkTable &t = c->work_conns;
  if (!t.used(slot) || t[slot].touched) return;
  try {
    t.touched.push_back(slot);
    t[slot].touched = 1;
  } catch (...) {
    // Left as it is registered; its time limit still ends it.
  }
}

void work_slots_room_made(qv_frp_client *c) {
  WorkTable &t = c->work_conns;
  std::vector<int> waiters;
  waiters.swap(t.room_waiters);
  for (int slot : waiters) work_slots_touch(c, slot);
}
