#!/usr/bin/env python3
"""Writes us_dst_2008_2037.csv: for each year, the UTC instants (Unix seconds) at which US
Eastern time switches to daylight time (-04:00) and back to standard time (-05:00), taken from
the system time-zone database through zoneinfo. The region tests read this file.

Run from this folder: python3 us_dst_vectors.py > us_dst_2008_2037.csv
"""
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

ZONE = ZoneInfo("America/New_York")


def offset_at(instant):
    return instant.astimezone(ZONE).utcoffset()


def find_switch(begin, end):
    """First instant in [begin, end) whose offset differs from the offset at begin, to the second."""
    before = offset_at(begin)
    step = timedelta(hours=1)
    t = begin
    while t < end and offset_at(t + step) == before:
        t += step
    lo, hi = t, t + step  # offset(lo) == before, offset(hi) != before
    while hi - lo > timedelta(seconds=1):
        mid = lo + (hi - lo) / 2
        mid = mid.replace(microsecond=0)
        if offset_at(mid) == before:
            lo = mid
        else:
            hi = mid
    return hi


def main():
    print("year,daylight_start_utc,daylight_end_utc")
    for year in range(2008, 2038):
        spring = find_switch(datetime(year, 3, 1, tzinfo=timezone.utc),
                             datetime(year, 4, 1, tzinfo=timezone.utc))
        fall = find_switch(datetime(year, 10, 25, tzinfo=timezone.utc),
                           datetime(year, 11, 15, tzinfo=timezone.utc))
        assert offset_at(spring) == timedelta(hours=-4)
        assert offset_at(fall) == timedelta(hours=-5)
        print(f"{year},{int(spring.timestamp())},{int(fall.timestamp())}")


if __name__ == "__main__":
    main()
