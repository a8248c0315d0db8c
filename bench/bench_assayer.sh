#!/usr/bin/env bash
# assayer beside reading the file once (cat FILE) and beside the tools an operator would
# otherwise run (flvmeta --check for FLV, ffprobe -count_packets for MP4), whole processes
# with the page cache warm, timed side by side by hyperfine:
#   bench_assayer.sh [ASSAYER, default build/release/tools/assayer/assayer]
# Environment: ZYM_BENCH_DIR the fixtures, made with ffmpeg on the first run and kept
# (default $TMPDIR/zym_bench_assayer, about 1.7 GB with the 10-hour files); ZYM_BENCH_HOURS
# the lengths (default "1 10"); ZYM_BENCH_RUNS runs per command (default 10).
# Per file: a 10-second H.264 + AAC clip looped to the length, as FLV (its onMetaData
# completed by assayer -m, so that the file passes), as MP4 (moov first) and as fragmented
# MP4. Prints the medians, assayer / cat and peer / assayer, then assayer's peak resident
# size per file.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
assayer=${1:-$here/build/release/tools/assayer/assayer}
dir=${ZYM_BENCH_DIR:-${TMPDIR:-/tmp}/zym_bench_assayer}
hours=${ZYM_BENCH_HOURS:-1 10}
runs=${ZYM_BENCH_RUNS:-10}
for c in ffmpeg ffprobe flvmeta hyperfine python3; do
    command -v "$c" >/dev/null || { echo "bench_assayer: $c is not installed" >&2; exit 77; }
done
[ -x "$assayer" ] || { echo "bench_assayer: no program $assayer (build the target assayer)" >&2; exit 77; }
assayer=$(cd "$(dirname "$assayer")" && pwd)/$(basename "$assayer")
mkdir -p "$dir"
cd "$dir"

# once NAME COMMAND...: runs the command (which writes NAME.part) unless NAME exists.
once() {
    local name=$1
    shift
    [ -s "$name" ] && return
    "$@"
    mv "$name.part" "$name"
}
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
# loopflv LOOPS OUT: the FLV clip looped, with the duration and canSeekToEnd that ffmpeg
# leaves out of its onMetaData put in by assayer's own fixer.
loopflv() {
    local raw=${2%.part}.raw.flv
    ff -stream_loop "$1" -i clip.flv -c copy -f flv "$raw"
    "$assayer" -n -q -m "$raw"
    mv "$raw.new" "$2"
    rm -f "$raw"
}
inputs=(-f lavfi -i testsrc=size=320x240:rate=25:duration=10
        -f lavfi -i sine=frequency=440:sample_rate=44100:duration=9.5
        -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p -c:a aac -b:a 64k)
once clip.flv ff "${inputs[@]}" -f flv clip.flv.part
once clip.mp4 ff "${inputs[@]}" -movflags +faststart -f mp4 clip.mp4.part
for h in $hours; do
    loops=$((h * 360 - 1))
    once "h$h.flv" loopflv "$loops" "h$h.flv.part"
    once "h$h.mp4" ff -stream_loop "$loops" -i clip.mp4 -c copy -movflags +faststart -f mp4 \
        "h$h.mp4.part"
    once "h$h.frag.mp4" ff -i "h$h.mp4" -c copy -movflags +frag_keyframe+empty_moov -f mp4 \
        "h$h.frag.mp4.part"
done

probe="ffprobe -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0"
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "assayer: $assayer"
echo "runs: $runs per command, 2 warm-up runs; load average before: $load"
printf '%-14s %9s %9s %9s %9s  %12s %12s\n' file size/MB cat/ms assayer/ms peer/ms \
    assayer/cat peer/assayer
for h in $hours; do
    for f in "h$h.flv" "h$h.mp4" "h$h.frag.mp4"; do
        "$assayer" -n -q "$f" || { echo "bench_assayer: $f does not pass the check" >&2; exit 1; }
        case $f in
        *.flv) peer="flvmeta --check -q $f" ;;
        *) peer="$probe $f" ;;
        esac
        hyperfine -N -w 2 -r "$runs" --export-json "$f.json" "cat $f" "$assayer -n $f" \
            "$peer" >/dev/null 2>&1
        python3 - "$f" "$f.json" <<'PY'
import json, os, statistics, sys
name, path = sys.argv[1], sys.argv[2]
cat, assayer, peer = (statistics.median(r["times"]) * 1000
                      for r in json.load(open(path))["results"])
print("%-14s %9.0f %9.1f %9.1f %9.1f  %12.2f %12.1f" % (
    name, os.path.getsize(name) / 1e6, cat, assayer, peer, assayer / cat, peer / assayer))
PY
    done
done
if [ -x /usr/bin/time ]; then
    echo "peak resident size of assayer (KiB):"
    for h in $hours; do
        for f in "h$h.flv" "h$h.mp4" "h$h.frag.mp4"; do
            /usr/bin/time -f "  $f %M" -o "$f.rss" "$assayer" -n -q "$f"
            cat "$f.rss"
        done
    done
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
