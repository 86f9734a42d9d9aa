# Reads a dotenv file with python-dotenv and prints each variable as its name, a space and
# the hex of its value, one a line, in name order. A name without "=" has no value and is
# left out.
import sys

from dotenv import dotenv_values

values = dotenv_values(sys.argv[1])
for key in sorted(values):
    if values[key] is not None:
        print(key, values[key].encode("utf-8").hex())
