-- wrk script for the state route: every request carries the per-run token (from the
-- environment, ORLO_TOKEN), and the summary ends with one machine-readable line:
--   wrk-summary requests=N non2xx=N connect=N read=N write=N timeout=N rps=R p50_us=N p99_us=N
-- A reply other than 2xx counts in non2xx (wrk's own "status" errors).
wrk.method = "GET"
wrk.headers["X-Local-Token"] = os.getenv("ORLO_TOKEN") or ""

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "wrk-summary requests=%d non2xx=%d connect=%d read=%d write=%d timeout=%d rps=%.1f p50_us=%d p99_us=%d\n",
    summary.requests, e.status, e.connect, e.read, e.write, e.timeout,
    summary.requests / (summary.duration / 1e6), latency:percentile(50), latency:percentile(99)))
end
