"""Checks the tables of a run that ended early against those of the complete run.

Usage: tables_kept.py REFERENCE KEPT LAST HOURS [SKIP_REGEX]
REFERENCE and KEPT are the output folders of the complete run and of the run that ended early,
LAST the date of the last step the early run began ("YYYY MM DD HH"). Every file of REFERENCE
that holds dated rows (rows whose first four fields are the year, month, day and hour) must,
in KEPT, be the start of the reference's file, cut after a whole row, and hold every row dated
at least HOURS hours before LAST. Files whose relative names match SKIP_REGEX are left out.
Prints each table's rows kept and lost, then every fault; ends with 1 if there is any.
"""
import datetime
import os
import re
import sys

ROW = re.compile(rb"^\s*(\d{4})\s+(\d{1,2})\s+(\d{1,2})\s+(\d{1,2})(\s|$)")


def dated_rows(data):
    """(date, offset of the row's end) of every dated row."""
    rows = []
    at = 0
    for line in data.split(b"\n"):
        end = at + len(line) + 1
        m = ROW.match(line)
        if m:
            year, month, day, hour = (int(g) for g in m.groups()[:4])
            date = datetime.datetime(year, month, day) + datetime.timedelta(hours=hour)
            rows.append((date, end))
        at = end
    return rows


def main():
    reference, kept, last, hours = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    skip = re.compile(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[5] else None
    y, mo, d, h = (int(v) for v in last.split())
    limit = datetime.datetime(y, mo, d) + datetime.timedelta(hours=h) - datetime.timedelta(hours=hours)
    faults = []
    tables = 0
    for root, _, files in os.walk(reference):
        for name in sorted(files):
            path = os.path.join(root, name)
            relative = os.path.relpath(path, reference)
            if skip and skip.search(relative):
                continue
            with open(path, "rb") as f:
                full = f.read()
            rows = dated_rows(full)
            if not rows:
                continue
            tables += 1
            other = os.path.join(kept, relative)
            if not os.path.isfile(other):
                faults.append(f"{relative}: missing")
                continue
            with open(other, "rb") as f:
                part = f.read()
            if not full.startswith(part) or (part and not part.endswith(b"\n")):
                faults.append(f"{relative}: not the start of the complete run's table cut after a whole row")
                continue
            needed = [end for date, end in rows if date <= limit]
            have = sum(1 for _, end in rows if end <= len(part))
            print(f"{relative}: {have} of {len(rows)} rows kept, {len(needed)} needed")
            if needed and len(part) < needed[-1]:
                faults.append(f"{relative}: {have} rows kept, but the {len(needed)} rows up to {limit} are needed")
    if tables == 0:
        faults.append(f"no table with dated rows in {reference}")
    print("\n".join(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
