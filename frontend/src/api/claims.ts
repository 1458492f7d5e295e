import { jwtDecode } from 'jwt-decode'

// Claims of the service's access token that the client reads.
export interface TokenClaims {
  Guid?: string
  Email?: string
  Uuid?: string
  [claim: string]: unknown
}

// Decodes the token's payload without checking its signature. Throws an error whose text
// begins "Invalid token specified:" when the token cannot be decoded.
export function decodeClaims(token: unknown): TokenClaims {
  return jwtDecode<TokenClaims>(token as string)
}
