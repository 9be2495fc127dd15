// Answers H.264 profile questions with the npm package h264-profile-level-id, for the bridge's
// codec tests. Reads one JSON array of queries on stdin, writes one JSON array of answers:
//   {"profile": "42e01f"}                  -> {"profile": "ConstrainedBaseline"} (null: unparsable)
//   {"same": [fmtpParamsA, fmtpParamsB]}   -> {"sameProfile": bool, "sameProfileAndLevel": bool,
//                                              "answer": string|null}  (answer: B offers, A answers)
const path = process.argv[2];
const h = require(path ? path + "/node_modules/h264-profile-level-id" : "h264-profile-level-id");

let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const out = JSON.parse(input).map((q) => {
    if (q.profile !== undefined) {
      const parsed = h.parseProfileLevelId(q.profile);
      return { profile: parsed ? h.Profile[parsed.profile] : null };
    }
    const [a, b] = q.same;
    let answer = null;
    try {
      answer = h.generateProfileLevelIdStringForAnswer(a, b) ?? null;
    } catch (e) {
      answer = null;
    }
    return {
      sameProfile: h.isSameProfile(a, b),
      sameProfileAndLevel: h.isSameProfileAndLevel(a, b),
      answer,
    };
  });
  process.stdout.write(JSON.stringify(out));
});
