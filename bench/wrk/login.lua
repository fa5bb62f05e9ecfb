-- POST /api/auth/login with the account the service was started with
-- (BENCH_EMAIL and BENCH_PASSWORD, plain texts that need no JSON escapes).
dofile(os.getenv("BENCH_LUA") .. "/report.lua")

wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"email":"%s","password":"%s"}',
                         os.getenv("BENCH_EMAIL"), os.getenv("BENCH_PASSWORD"))
