/*
 * Merges two contexts: an error wins, a dead branch yields, and a lone difference in urlPart or
 * jsCtx becomes Unknown; otherwise it retries with both nudged, until Nudge changes neither.
 */
#include "lib/template/join.h"

namespace lib::tmpl {

Context Join(Context a, Context b) {
  if (a.state == State::Error) return a;
  if (b.state == State::Error) return b;
  if (a.state == State::Dead) return b;
  if (b.state == State::Dead) return a;
  if (a == b) return a;
  Context c = a;
  c.urlPart = b.urlPart;
  if (c == b) return c.urlPart = URLPart::Unknown, c;
  c = a;
  c.jsCtx = b.jsCtx;
  if (c == b) return c.jsCtx = JSCtx::Unknown, c;
  Context na = Nudge(a), nb = Nudge(b);
  if (!(na == a && nb == b)) {
    Context e = Join(na, nb);
    if (e.state != State::Error) return e;
  }
  return ErrorContext("branches end in different contexts");
}

}  // namespace lib::tmpl
