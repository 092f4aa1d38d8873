"""Independent reference of the speculation planner oracle's records over a scripted pulse sequence.

Prints one JSON line per record, commit policies then debt states per pulse, in the order the
session writes them. Run with the python that has the project's test packages.
"""
import json
import sys

COMMIT = [("commit_last_b2", 2, False, None), ("commit_last_rr_b3", 3, True, None),
          ("commit_stride2_b4", 4, False, 2), ("commit_stride2_b6", 6, False, 2)]
DEBT = [("debt_b3", 3, 3, 2, 3, 0, 0), ("debt_b4", 4, 3, 2, 3, 0, 0), ("debt_b6", 6, 3, 2, 3, 0, 0),
        ("debt_dependency_b4", 4, 2, 4, 2, 0, 0), ("recent_b3", 3, 1, 0, 5, 4, 0), ("recent_b4", 4, 1, 0, 5, 4, 0),
        ("recent_b5", 5, 1, 0, 5, 4, 0), ("recent_debt_b4", 4, 2, 1, 5, 4, 0), ("recent_b6", 6, 1, 0, 5, 4, 0),
        ("hazard_b3", 3, 1, 0, 5, 1, 16), ("hazard_b4", 4, 1, 0, 5, 1, 16), ("hazard_b5", 5, 1, 0, 5, 1, 16),
        ("hazard_b6", 6, 1, 0, 5, 1, 16)]
for h in (1, 2, 4):
    for b in (3, 4, 5, 6):
        DEBT.append((f"hybrid_h{h}_b{b}", b, 1, 0, 5, 4, h))
DEBT += [("hybrid_r6h8_b4", 4, 1, 0, 5, 6, 8), ("hybrid_r5h40_b5", 5, 1, 0, 5, 5, 40),
         ("hybrid_r4h8_b6", 6, 1, 0, 5, 4, 8)]

# (pulse, audio_ms, a, c, n, s, live_len, ff, play): a = 0 writes nothing; c = a; a rejection inside
# and past the commit prefix; a negative first-reject offset; a live text that shrinks.
PULSES = [(0, 240, 5, 2, 1, 3, 9, 1, 0), (1, 480, 0, 0, 0, 4, 9, 0, 1), (2, 720, 6, 6, 3, 2, 10, 0, 2),
          (3, 960, 8, 0, 2, 1, 11, 2, 1), (4, 1200, 7, 4, 2, 3, 8, 1, 1)]


def commit_rows(a, n, budget, rr, stride, pulse):
    if a == 0 or budget == 0:
        return []
    g = min(budget, a, n)
    rows = list(range(g))
    if g < a and len(rows) < budget:
        if a - 1 not in rows:
            rows.append(a - 1)
        if len(rows) < budget:
            if rr and a - g > 1 and g + pulse % (a - g) not in rows:
                rows.append(g + pulse % (a - g))
            if stride:
                r = g + stride - 1
                while r < a and len(rows) < budget:
                    if r not in rows:
                        rows.append(r)
                    r += stride
    return sorted(set(rows))[:budget]


def outcome(a, c, n, rows):
    rejected = c < a
    below = sum(1 for r in rows if r < n)
    return {"verify_attempted": a, "verify_accepted": c, "first_reject": c if rejected else -1,
            "first_reject_offset": c - n if rejected else -1, "commit_prefix": n, "selected_rows": len(rows),
            "health_rows": len(rows) - below, "saved_rows": max(a - len(rows), 0),
            "detected_rejection": rejected and c in rows, "missed_rejection": rejected and c not in rows,
            "commit_preserved": below >= min(a, n), "selected": rows, "selected_offsets": [r - n for r in rows if r >= n]}


def main():
    states = [{"spec": d, "last": [], "seen": [], "rej": []} for d in DEBT]
    out = []
    for pulse, ms, a, c, n, s, live, ff, play in PULSES:
        if a == 0:
            continue
        for name, budget, rr, stride in COMMIT:
            rec = {"pulse_idx": pulse, "audio_ms": ms, "policy": name, "budget": budget}
            rec.update(outcome(a, c, n, commit_rows(a, n, budget, rr, stride, pulse)))
            rec.update({"ar_steps_ff": ff, "ar_steps_play": play})
            out.append(rec)
        for st in states:
            name, budget, dw, depw, lastw, recw, hazw = st["spec"]
            st["last"] += [0] * max(0, live - len(st["last"]))
            rows = []
            if budget:
                p = min(n, a, budget)
                rows = list(range(p))
                left = list(range(p, a))
                while len(rows) < budget and left:
                    def score(i):
                        k = i - p
                        if s + i < len(st["last"]) and st["last"][s + i] != 0:
                            age = max(pulse - st["last"][s + i], 0)
                        else:
                            age = pulse + 8 if pulse > 0 else 0
                        haz = 0
                        if k < len(st["seen"]) and st["seen"][k]:
                            haz = (hazw * 10 * st["rej"][k]) // st["seen"][k]
                        return dw * age + depw * (a - i - 1) + recw * k + (lastw if i == a - 1 else 0) + haz
                    best = max(left, key=lambda i: (score(i), -i))
                    left.remove(best)
                    rows.append(best)
                rows.sort()
            rec = {"pulse_idx": pulse, "audio_ms": ms, "policy": name, "budget": budget, "planner": "debt"}
            rec.update(outcome(a, c, n, rows))
            rec.update({"hazard_seen": list(st["seen"]), "hazard_first_reject": list(st["rej"]),
                        "ar_steps_ff": ff, "ar_steps_play": play})
            out.append(rec)
            for r in rows:
                if r < c and s + r < len(st["last"]):
                    st["last"][s + r] = pulse
            z = max(a - n, 0)
            st["seen"] += [0] * max(0, z - len(st["seen"]))
            st["rej"] += [0] * max(0, z - len(st["rej"]))
            for k in range(z):
                st["seen"][k] += 1
            if n <= c < a and c - n < len(st["rej"]):
                st["rej"][c - n] += 1
    for rec in out:
        sys.stdout.write(json.dumps(rec, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
