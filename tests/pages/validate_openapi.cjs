// Validates the OpenAPI document given as a file against the OpenAPI 3.0
// schema, with every $ref resolved. Prints "valid" or the reason; exit 1 on
// an invalid document.
const SwaggerParser = require("@apidevtools/swagger-parser");
const fs = require("fs");

const document = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
SwaggerParser.validate(document, { resolve: { external: false } })
  .then(() => console.log("valid"))
  .catch((error) => {
    console.log(error.message);
    process.exit(1);
  });
