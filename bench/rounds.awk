# Folds the outputs of one benchmark in several rounds (one file a round, in
# the order of the rounds) into one: each line as it was printed, with each
# number that differs between the rounds given as min/median/max over them.
# Lines are matched by their text with the numbers taken out and by how many
# times that text came before in the same file, so the tables of a probe
# fold row by row. A line that not every round printed (a failure, a
# warning) is kept where it came and says in how many rounds it did.
#
#   awk -f bench/rounds.awk ROUND1.txt ROUND2.txt ...
# bench/figures.sh runs it over each benchmark's files in BUILD_DIR/rounds/.

# The numbers of a line, into number[1..n]; the rest, with "\001" in place
# of each, into shape. A sign belongs to a number only after a blank, an
# opening bracket or the start of the line ("x86-64" keeps its hyphen).
function split_numbers(line,    before, n, sign) {
    shape = ""
    n = 0
    while (match(line, /[0-9]+(\.[0-9]+)?/)) {
        before = substr(line, 1, RSTART - 1)
        sign = ""
        if (before ~ /(^|[ (])[-+]$/) {
            sign = substr(before, length(before))
            before = substr(before, 1, length(before) - 1)
        }
        shape = shape before "\001"
        number[++n] = sign substr(line, RSTART, RLENGTH)
        line = substr(line, RSTART + RLENGTH)
    }
    shape = shape line
    return n
}

function decimals(text,    point) {
    point = index(text, ".")
    return point ? length(text) - point : 0
}

# The values of one place, min/median/max, or the value alone when every
# round printed the same.
function fold(k, place, count,    i, j, v, same, width, signed, sorted, median, t) {
    same = 1
    width = 0
    signed = 0
    for (i = 1; i <= count; i++) {
        v = values[k, place, i]
        if (v != values[k, place, 1]) same = 0
        if (decimals(v) > width) width = decimals(v)
        if (v ~ /^[-+]/) signed = 1
        sorted[i] = v + 0
    }
    if (same) return values[k, place, 1]
    for (i = 2; i <= count; i++) {  # insertion sort: a handful of rounds
        t = sorted[i]
        for (j = i - 1; j >= 1 && sorted[j] > t; j--) sorted[j + 1] = sorted[j]
        sorted[j + 1] = t
    }
    median = count % 2 ? sorted[(count + 1) / 2] : (sorted[count / 2] + sorted[count / 2 + 1]) / 2
    t = "%" (signed ? "+" : "") "." width "f"
    return sprintf(t "/" t "/" t, sorted[1], median, sorted[count])
}

FNR == 1 {
    rounds++
    split("", times)
    last = 0
}

{
    n = split_numbers($0)
    key = shape SUBSEP (++times[shape])
    if (!(key in index_of)) {
        index_of[key] = ++keys
        shape_of[keys] = shape
        places[keys] = n
        # After the line that came before it in this round: a line that
        # only a later round printed still shows where it came.
        next_of[keys] = next_of[last]
        next_of[last] = keys
    }
    k = index_of[key]
    last = k
    seen = ++rounds_of[k]
    for (i = 1; i <= n; i++) values[k, i, seen] = number[i]
}

END {
    for (k = next_of[0]; k; k = next_of[k]) {
        out = ""
        rest = shape_of[k]
        for (place = 1; place <= places[k]; place++) {
            at = index(rest, "\001")
            out = out substr(rest, 1, at - 1) fold(k, place, rounds_of[k])
            rest = substr(rest, at + 1)
        }
        out = out rest
        if (rounds_of[k] < rounds) out = out "   [in " rounds_of[k] " of " rounds " rounds]"
        print out
    }
}
