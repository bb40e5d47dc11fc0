"""Writes a small read set for sharded searches: reads1.fa, reads2.fq and queries.fa in the current
folder. Many reads carry a piece of a query (either strand, a few changed bases), some carry the
same piece so that hits tie on matches, and one query matches nothing."""
import random

rng = random.Random(7)
BASES = "ACGT"


def random_bases(n):
    return "".join(rng.choice(BASES) for _ in range(n))


def reverse_complement(s):
    return s[::-1].translate(str.maketrans("ACGT", "TGCA"))


queries = [random_bases(rng.randint(140, 220)) for _ in range(7)]
pieces = {}


def read(i):
    length = rng.randint(120, 260)
    if rng.random() < 0.45:
        q = rng.randrange(len(queries) - 1)  # the last query is never planted
        key = (q, rng.randrange(3))
        if key not in pieces:
            start = rng.randrange(0, len(queries[q]) - 110)
            piece = list(queries[q][start:start + rng.randint(100, 130)])
            for _ in range(rng.randint(0, 3)):
                piece[rng.randrange(len(piece))] = rng.choice(BASES)
            pieces[key] = "".join(piece)
        piece = pieces[key]
        if rng.random() < 0.5:
            piece = reverse_complement(piece)
        left = rng.randint(0, 40)
        return random_bases(left) + piece + random_bases(rng.randint(0, 40))
    return random_bases(length)


with open("reads1.fa", "w") as out:
    for i in range(300):
        seq = read(i)
        out.write(f">fa{i} sample read {i}\n")
        for at in range(0, len(seq), 70):
            out.write(seq[at:at + 70] + "\n")
with open("reads2.fq", "w") as out:
    for i in range(250):
        seq = read(i)
        out.write(f"@fq{i}\n{seq}\n+\n{'I' * len(seq)}\n")
with open("queries.fa", "w") as out:
    for i, q in enumerate(queries):
        out.write(f">query{i} planted\n{q}\n")
