#!/usr/bin/env bash
# The web API side by side with its anchors, wrk -t4 -c64:
#   1. GET /api/pages/{slug} on `skav serve --collab` with an agent token
#      (the decision cached after the first request) beside nginx serving
#      the very JSON of that answer as a static file; target >= 0.5x.
#   2. GET /api/search for a rare word beside `skav search --json` called in
#      process through the query library on four threads
#      (bench/api_search_bench.cpp); target >= 0.5x.
#
#   bench/api_bench.sh [build dir] [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
seconds="${2:-10}"
skav="$build/src/main/skav"
anchor="$build/bench/api_search_bench"
. "$here/serve_lib.sh"
. "$here/owner_lib.sh"

command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
need_nginx
[ -x "$skav" ] && [ -x "$anchor" ] || { echo "build skav and api_search_bench first (-DSKAV_BUILD_BENCH=ON)" >&2; exit 1; }

# A vault of 500 pages, one of them holding the rare word, and one user
# whose recovery key comes from the phrase.
vault="$work/vault"
mkdir -p "$vault/.skav/users/u-1" "$vault/.skav/collab"
for i in $(seq 1 500); do
  printf '# Page %d\n\nSome common words about page %d and [[Page %d]].\n\n%s\n' \
    "$i" "$i" "$(( (i % 500) + 1 ))" "$(printf 'lorem ipsum dolor %.0s' $(seq 1 40))" > "$vault/Page $i.md"
done
printf '# Home\n\nThe quixotic word lives here.\n\nSee [[Page 1]].\n' > "$vault/Home.md"
phrase="legal winner thank year wave sausage worth useful legal winner thank yellow"
write_owner "$vault" "$phrase"
token="$("$skav" -d "$vault" --format table agent-token --mnemonic "$phrase" 2>/dev/null)"
"$skav" -d "$vault" index >/dev/null 2>&1

start_serve "$skav" "$vault" "$work/serve.err" --collab
auth="Authorization: Bearer $token"
page_url="http://127.0.0.1:$skav_port/api/pages/home"
search_url="http://127.0.0.1:$skav_port/api/search?q=quixotic"
curl -sf -H "$auth" "$page_url" -o "$work/page.json" || { echo "the page API does not answer" >&2; exit 1; }
curl -sf -H "$auth" "$search_url" -o /dev/null || { echo "the search API does not answer" >&2; exit 1; }

mkdir -p "$work/www"
cp "$work/page.json" "$work/www/page.json"
start_nginx "$work/www" /page.json "default_type application/json;"

rps() { wrk -t4 -c64 -d"${seconds}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
nginx_rps="$(rps "http://127.0.0.1:$nginx_port/page.json")"
page_rps="$(rps -H "$auth" "$page_url")"
search_rps="$(rps -H "$auth" "$search_url")"
anchor_rps="$("$anchor" "$vault" quixotic "$seconds" 4)"

printf '%-34s %12s\n' "" "requests/s"
printf '%-34s %12s\n' "nginx, page JSON as a file" "$nginx_rps"
printf '%-34s %12s\n' "GET /api/pages/home (agent token)" "$page_rps"
printf '%-34s %12s\n' "query::search in process (4 thr)" "$anchor_rps"
printf '%-34s %12s\n' "GET /api/search?q=quixotic" "$search_rps"
awk -v a="$page_rps" -v b="$nginx_rps" -v c="$search_rps" -v d="$anchor_rps" 'BEGIN {
  printf "ratio page API / nginx     %.2fx (target >= 0.50)\n", a/b
  printf "ratio search API / query   %.2fx (target >= 0.50)\n", c/d }'
