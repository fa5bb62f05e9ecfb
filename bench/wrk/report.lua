-- Ends every wrk run of bench/run.sh with one line that the script reads:
--   BENCH requests=N seconds=S rps=R p50_ms=A p99_ms=B errors=E
-- where errors counts failed connections, reads, writes and time-outs, and
-- replies with a status of 400 or above.
function done(summary, latency, requests)
  local e = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "BENCH requests=%d seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f errors=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    e.connect + e.read + e.write + e.status + e.timeout))
end
