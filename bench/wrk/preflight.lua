-- A CORS preflight, answered by the cross-origin layer itself.
dofile(os.getenv("BENCH_LUA") .. "/report.lua")

wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://app.localhost"
wrk.headers["Access-Control-Request-Method"] = "POST"
wrk.headers["Access-Control-Request-Headers"] = "Content-Type"
