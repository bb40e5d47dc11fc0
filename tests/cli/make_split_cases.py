"""Writes small databases whose record boundaries are easy to get wrong, for the tests of split:
FASTA and FASTQ with LF, CRLF and lone-CR line ends, empty lines before the first header, empty
records and empty lines, a header as the last line, a byte-order mark, wrapped FASTQ, quality
lines that start with "@" or "+", sequence lines that start with "+", a header that is "@" alone
and a truncated last record. The same seed gives the same bytes."""
import random

rng = random.Random(11)


def bases(n):
    return "".join(rng.choice("ACGTN") for _ in range(n))


def qualities(n):
    # "@" and "+" often, so that quality lines look like headers and separators.
    return "".join(rng.choice("@@++!I#5") for _ in range(n))


def write(name, lines, end, prefix=b"", last_end=True):
    text = end.join(lines) + (end if last_end else "")
    with open(name, "wb") as out:
        out.write(prefix + text.encode())


def fasta(count, wrap, empty_records):
    lines = ["", ""]
    for i in range(count):
        lines.append(f">r{i} " + "x" * rng.randint(0, 30))
        if empty_records and rng.random() < 0.15:
            continue
        seq = bases(rng.randint(1, 160))
        lines += [seq[at:at + wrap] for at in range(0, len(seq), wrap)]
        if rng.random() < 0.2:
            lines.append("")
    return lines


def fastq(count, wrapped, tricky):
    lines = []
    for i in range(count):
        n = rng.randint(0 if tricky else 1, 120)
        seq = bases(n)
        if tricky and rng.random() < 0.2:
            seq = "+" + seq
        header = "@" if tricky and rng.random() < 0.1 else f"@q{i}"
        lines.append(header)
        qual = qualities(len(seq))
        if wrapped and len(seq) > 40:
            lines += [seq[at:at + 40] for at in range(0, len(seq), 40)]
            lines.append("+")
            lines += [qual[at:at + 40] for at in range(0, len(qual), 40)]
        else:
            lines += [seq, "+" + ("" if rng.random() < 0.7 else header[1:]), qual]
        if rng.random() < 0.1:
            lines.append("")
    return lines


write("fasta-lf.fa", fasta(90, 60, True) + [">last header"], "\n")
write("fasta-crlf.fa", fasta(80, 50, True), "\r\n")
write("fasta-cr.fa", fasta(70, 70, False), "\r", prefix=b"\xef\xbb\xbf", last_end=False)
write("fastq-lf.fq", fastq(120, False, False), "\n")
write("fastq-crlf.fq", fastq(90, True, False), "\r\n")
write("fastq-tricky.fq", fastq(110, False, True) + ["@truncated", "ACGT", "+"], "\n")
write("fastq-wrapped-tricky.fq", fastq(80, True, True), "\n", last_end=False)
