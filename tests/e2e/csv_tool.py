#!/usr/bin/python3
"""CSV files written and read by Python's own csv module, for the contact
exchange end-to-end test: a file another tool wrote must import, and our
export must read back in another tool.

  csv_tool.py write PATH JSON   writes the rows of JSON (a list of lists of
                                strings) with a UTF-8 byte-order mark, CRLF
                                line ends and minimal quoting
  csv_tool.py read PATH         prints the file's rows as a JSON list of lists
                                (byte-order mark dropped)
"""

import csv
import json
import sys


def main():
    op, path = sys.argv[1], sys.argv[2]
    if op == "write":
        rows = json.loads(sys.argv[3])
        with open(path, "w", encoding="utf-8-sig", newline="") as f:
            csv.writer(f, lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL).writerows(rows)
        return 0
    if op == "read":
        with open(path, encoding="utf-8-sig", newline="") as f:
            rows = list(csv.reader(f, strict=True))
        sys.stdout.write(json.dumps(rows, ensure_ascii=False))
        return 0
    sys.stderr.write(f"unknown op {op}\n")
    return 2


if __name__ == "__main__":
    sys.exit(main())
