#!/usr/bin/env python3
"""The scheduler's matcher against two other readings of cron times, over simulated time in UTC:
croniter (python3-croniter) and `systemd-analyze calendar` (when present).

Each case names what our matcher must agree with:
  same      croniter's times for the same expression (and systemd's for the calendar form given)
  as X      croniter's times for expression X: where our text rules read the expression otherwise
  never     no time at all, where croniter fires (or refuses the expression)
  and       the times when both croniter(minute hour day month *) and croniter(minute hour * month
            weekday) fire: our day of month and day of week must both match, cron takes either
Exits 77 when croniter is missing.

Usage: cron_oracle.py --matcher PATH_TO_cron_minutes
"""
import argparse
import datetime
import os
import re
import shutil
import subprocess
import sys

try:
    from croniter import croniter
except ImportError:
    print("croniter is missing (python3-croniter)")
    sys.exit(77)

UTC = datetime.timezone.utc
START = datetime.datetime(2024, 1, 1, tzinfo=UTC)  # a leap year, starting on a Monday
YEAR = 366 * 24 * 60
DAYS = 3 * 24 * 60

# expression, minutes simulated, relation, systemd calendar form (or None)
CASES = [
    ("0,30 8-17 * * 1-5", YEAR, "same", "Mon..Fri *-*-* 08..17:00,30:00"),
    ("0 0 1 * *", YEAR, "same", "*-*-01 00:00:00"),
    ("15 3 * 2 *", YEAR, "same", "*-02-* 03:15:00"),
    ("0 12 29 2 *", YEAR, "same", "*-02-29 12:00:00"),
    ("0 0 31 * *", YEAR, "same", "*-*-31 00:00:00"),
    ("59 23 31 12 *", YEAR, "same", "*-12-31 23:59:00"),
    ("7 1-3,22 * 6-8 0,6", YEAR, "same", "Sat,Sun *-06..08-* 01..03,22:07:00"),
    ("00-05 10 * * *", YEAR, "same", "*-*-* 10:00..05:00"),
    ("* * * * *", DAYS, "same", None),
    # A star anywhere is the whole range; the step is not applied.
    ("*/15 * * * *", DAYS, "as * * * * *", None),
    ("0 */6 * * *", YEAR, "as 0 * * * *", None),
    # Day of month and day of week both apply. systemd's calendar reads it the same way.
    ("0 0 1 * 0", YEAR, "and", "Sun *-*-01 00:00:00"),
    ("30 9 13 * 5", YEAR, "and", "Fri *-*-13 09:30:00"),
    # Compared as text: "05" is not the minute "5".
    ("05 * * * *", YEAR, "never", None),
    # No names, no 7 for Sunday, no steps on ranges, no values outside the range.
    ("0 0 * * 7", YEAR, "never", None),
    ("0 0 * JAN *", YEAR, "never", None),
    ("0 0 * * MON", YEAR, "never", None),
    ("0-30/10 * * * *", DAYS, "never", None),
    ("75 * * * *", DAYS, "never", None),
]


def minute_of(moment):
    return int(moment.timestamp()) // 60


def cron_times(expression, count):
    """The minutes croniter fires within the window, or None when it refuses the expression."""
    first, end = minute_of(START), minute_of(START) + count
    try:
        iterator = croniter(expression, START - datetime.timedelta(seconds=1))
    except Exception:
        return None
    times = []
    while True:
        moment = iterator.get_next(datetime.datetime)
        minute = minute_of(moment)
        if minute >= end:
            return times
        if minute >= first:
            times.append(minute)


def systemd_times(calendar, count, limit):
    """The minutes systemd-analyze gives within the window, at most limit + 1 of them."""
    base = "@%d" % (START.timestamp() - 1)
    output = subprocess.run(["systemd-analyze", "calendar", "--iterations=%d" % (limit + 1), "--base-time=" + base,
                             calendar], capture_output=True, text=True, env=dict(os.environ, TZ="UTC"), check=True)
    end = minute_of(START) + count
    times = []
    for match in re.finditer(r"(?:Next elapse|Iter\. #\d+): \w+ (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) UTC", output.stdout):
        moment = datetime.datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S").replace(tzinfo=UTC)
        if minute_of(moment) < end:
            times.append(minute_of(moment))
    return times


def our_times(matcher, expressions_and_counts):
    """Our matcher's minutes for each expression, in one run per window length."""
    results = {}
    for count in sorted({count for _, count in expressions_and_counts}):
        expressions = [e for e, c in expressions_and_counts if c == count]
        output = subprocess.run([matcher, str(minute_of(START)), str(count)], input="".join(e + " job\n" for e in expressions),
                                capture_output=True, text=True, env=dict(os.environ, TZ="UTC"), check=True)
        for expression, line in zip(expressions, output.stdout.split("\n")):
            results[(expression, count)] = [int(m) for m in line.split()]
    return results


def expected_times(expression, count, relation):
    if relation == "same":
        return cron_times(expression, count)
    if relation.startswith("as "):
        return cron_times(relation[3:], count)
    if relation == "never":
        return []
    if relation == "and":
        minute, hour, day, month, weekday = expression.split()
        by_day = set(cron_times(" ".join([minute, hour, day, month, "*"]), count))
        return sorted(by_day.intersection(cron_times(" ".join([minute, hour, "*", month, weekday]), count)))
    raise ValueError(relation)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--matcher", required=True)
    args = parser.parse_args()
    have_systemd = shutil.which("systemd-analyze") is not None
    ours = our_times(args.matcher, [(e, c) for e, c, _, _ in CASES])
    failures = 0
    for expression, count, relation, calendar in CASES:
        mine = ours[(expression, count)]
        expected = expected_times(expression, count, relation)
        plain = cron_times(expression, count)
        verdict = "ok" if mine == expected else "MISMATCH"
        if mine != expected:
            failures += 1
        # Where we part from cron on purpose, croniter's own reading must really differ.
        if relation != "same" and plain is not None and plain == mine:
            verdict, failures = "NO DIFFERENCE (the case pins nothing)", failures + 1
        line = "%-22s %-16s ours %6d  croniter %s" % (expression, relation, len(mine),
                                                      "refuses" if plain is None else "%6d" % len(plain))
        if calendar and have_systemd:
            theirs = systemd_times(calendar, count, len(mine))
            line += "  systemd %6d" % len(theirs)
            if theirs != mine:
                verdict, failures = "MISMATCH with systemd", failures + 1
        print("%s  %s" % (line, verdict))
        if mine != expected:
            first_difference = next((a, b) for a, b in zip(mine + [None] * len(expected), expected + [None] * len(mine))
                                    if a != b)
            print("    first difference (ours, expected): %s" % (first_difference,))
    if not have_systemd:
        print("systemd-analyze is missing: the calendar comparisons were left out")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
